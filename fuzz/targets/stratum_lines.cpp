// Bytes from a pool: framed into lines, each read as a request or reply with every record it
// could carry.
#include "fuzz/target.hpp"
#include "stratum/fuzz.hpp"

KESTROM_FUZZ_TARGET(stratum_lines) { stratum::parse_lines_from_bytes(data); }
