// The three standard descriptors, made valid before a program opens
// anything.
//
// A program started with stdin, stdout or stderr closed (`2>&-`) would
// hand that number to the first file it opens: a work file would then
// receive every progress line and message written to the closed stream,
// and the output would be corrupted without an error.
#pragma once

namespace tolvane {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Call it
// first in main, before any thread starts or any file is opened. Returns
// false when a closed one could not be filled (the caller should stop:
// opening files is then unsafe).
bool OpenStandardDescriptors();

}  // namespace tolvane
