# cmake -DINPUT=file -DOUTPUT=file -P EmbedBytes.cmake: writes the bytes of INPUT as a list of
# C++ byte literals, for inclusion in an array initialiser.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "${bytes}\n")
