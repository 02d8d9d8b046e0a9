// The benchmark's check that its floors are what its rows say they are:
// the raw client sends the tool's bytes in the tool's write() and read()
// calls, and the stand-in answers zqd's bytes, plain and compressed, as they
// are on the wire. Prints one line per comparison; returns non-zero when
// one differs or a run failed.
#pragma once

namespace mapstate
{

int Verify();

} // namespace mapstate
