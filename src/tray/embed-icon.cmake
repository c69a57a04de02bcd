# Writes INPUT's bytes as the C array quillo_tray_icon_png into OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "extern \"C\" {\nextern const unsigned char quillo_tray_icon_png[] = {${bytes}};\nextern const unsigned long quillo_tray_icon_png_size = ${size};\n}\n")
