// SPDX-License-Identifier: Apache-2.0
// Whether everything that kivsh and its commands wrote to standard output reached it:
// kivsh's own stdio, the handlers' stdio, and what the output filter's thread passes on
// for the commands and the programs they start. The first failed write is kept.
#pragma once

namespace kivsh {

enum class output_fate {
    written,     // all of it, so far
    lost,        // a write failed (a full disk, an I/O error, a closed descriptor)
    reader_gone, // the reader stopped reading (EPIPE): kivsh ends quietly
};

// Keeps `error` (an errno value) as the reason the output was lost, unless one is kept
// already. Safe from any thread.
void note_output_failure(int error);

// Whether the writes of a program that a command starts must pass through kivsh for it
// to learn whether they reached standard output: on a file or a device they may fail
// for want of room or by an I/O error unseen, and on the closed descriptor they fail.
// A pipe's or socket's reader that leaves is no loss, /dev/null takes everything, and
// a terminal that goes away fails kivsh's own next write.
bool program_output_watched();

// Flushes standard output when `flush` is set, then says what became of the output so
// far. A loss is reported once, as one line on standard error.
output_fate check_output(bool flush);

} // namespace kivsh
