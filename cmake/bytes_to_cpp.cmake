# Writes the bytes of IN as the window icon's pixel array in OUT.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "#include <cstdint>\n#include <span>\nnamespace zell {\nnamespace {\nconst std::uint8_t pixels[] = {${bytes}};\n}\nstd::span<const std::uint8_t> window_icon_rgba() { return pixels; }\n}  // namespace zell\n")
