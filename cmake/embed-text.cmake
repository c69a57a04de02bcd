# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNS=<namespace> -DNAME=<constant> -P embed-text.cmake
# Writes INPUT's text into OUTPUT as the C++ constant `const std::string_view NAME`.
file(READ ${INPUT} text)
string(FIND "${text}" ")QUILLO_TEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ${NS} {\n"
     "extern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"QUILLO_TEXT(${text})QUILLO_TEXT\";\n}\n")
