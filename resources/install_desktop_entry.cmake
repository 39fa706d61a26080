# Run at install time (cmake --install): writes the desktop entry with the
# installed program's absolute path, whatever --prefix says, and installs it
# with the icon. Set before: TOLVANE_DESKTOP_TEMPLATE, TOLVANE_DESKTOP_ICON,
# TOLVANE_DESKTOP_WORK (a build folder for the generated file),
# TOLVANE_INSTALL_BINDIR, TOLVANE_INSTALL_DATADIR.
if(IS_ABSOLUTE "${TOLVANE_INSTALL_BINDIR}")
  set(program "${TOLVANE_INSTALL_BINDIR}/tolvane")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${TOLVANE_INSTALL_BINDIR}/tolvane")
endif()
if(IS_ABSOLUTE "${TOLVANE_INSTALL_DATADIR}")
  set(data "${TOLVANE_INSTALL_DATADIR}")
else()
  set(data "${CMAKE_INSTALL_PREFIX}/${TOLVANE_INSTALL_DATADIR}")
endif()

# The Exec key: a path with reserved characters is quoted, and inside the
# quotes " ` $ \ are escaped; the value's own escaping then doubles every
# backslash.
set(exec "${program}")
if(exec MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
set(TOLVANE_DESKTOP_EXEC "${exec}")
# One generated file per destination: installs into several prefixes at
# once (the install tests run side by side) never write the same file.
string(MD5 destination "${data}")
set(generated "${TOLVANE_DESKTOP_WORK}/tolvane-${destination}.desktop")
configure_file("${TOLVANE_DESKTOP_TEMPLATE}" "${generated}" @ONLY)

file(INSTALL DESTINATION "${data}/applications" TYPE FILE
     FILES "${generated}" RENAME tolvane.desktop)
file(INSTALL DESTINATION "${data}/icons/hicolor/64x64/apps" TYPE FILE
     FILES "${TOLVANE_DESKTOP_ICON}")
