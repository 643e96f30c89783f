# Writes the package's copyright file: the launcher's own notice (HEADER, already configured)
# followed by the licence notices the launcher embeds (NOTICES), without their byte order mark.
#   cmake -DHEADER=<file> -DNOTICES=<file> -DOUT=<file> -P copyright.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${HEADER}" header)
file(READ "${NOTICES}" notices)
string(ASCII 239 187 191 bom)
string(FIND "${notices}" "${bom}" at)
if(at EQUAL 0)
  string(LENGTH "${bom}" n)
  string(SUBSTRING "${notices}" ${n} -1 notices)
endif()
file(WRITE "${OUT}.tmp" "${header}${notices}")
file(RENAME "${OUT}.tmp" "${OUT}")
