# Writes the text of IN as the NUL-terminated C string NAME (namespace fw) in OUT.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "namespace fw {\nnamespace {\nconst char text[] = {${bytes}0};\n}\nextern const char* const ${NAME};\nconst char* const ${NAME} = text;\n}  // namespace fw\n")
