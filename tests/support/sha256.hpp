// SHA-256 (FIPS 180-4) of a byte string, as lower-case hex: what `sha256sum` prints.
#pragma once

#include <string>
#include <string_view>

std::string sha256_hex(std::string_view bytes);
