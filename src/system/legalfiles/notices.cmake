# Writes the licence notices of the launcher: a byte order mark, a banner, then one section
# per component the launcher is built from, each with the component's name, the address of
# its licence, the licence's name and the licence text as its authors publish it.
#
#   cmake -DOUT=<file> -DFRONTEND=<frontend dir> "-DDEB_PACKAGES=pkg[=licence]|..." -P notices.cmake
#
# Debian packages: the text is the package's copyright file; the licence name is the one of
# its "Files: *" paragraph, or the one given after "=" for packages whose copyright file is not
# machine-readable. npm packages: every package of frontend/package-lock.json that is not a
# development dependency (what the interface bundle is made of), with its own licence file.

cmake_minimum_required(VERSION 3.25)
foreach(v OUT FRONTEND DEB_PACKAGES)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "notices.cmake: ${v} not set")
  endif()
endforeach()

string(ASCII 239 187 191 bom)
string(REPEAT "=" 80 rule)
string(REPEAT "-" 80 thin)
set(text "${bom}Orlith Launcher: third-party licences

The Orlith Launcher is built from the open-source components listed below. Each section
names a component, the address of its licence and the licence's name, followed by the
licence text as the component's authors publish it.
")
set(count 0)

function(add_section name address licence body)
  set(t "${text}\n${rule}\n${name}\nLicence: ${licence}\nAddress: ${address}\n${thin}\n${body}")
  if(NOT t MATCHES "\n$")
    string(APPEND t "\n")
  endif()
  set(text "${t}" PARENT_SCOPE)
  math(EXPR c "${count} + 1")
  set(count ${c} PARENT_SCOPE)
endfunction()

# ---- Debian packages
find_program(DPKG_QUERY dpkg-query)
string(REPLACE "|" ";" deb_packages "${DEB_PACKAGES}")
foreach(entry IN LISTS deb_packages)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 pkg)
  set(licence "")
  list(LENGTH parts n)
  if(n GREATER 1)
    list(GET parts 1 licence)
  endif()
  set(file "/usr/share/doc/${pkg}/copyright")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "no licence for ${pkg}: ${file} is missing (install the package)")
  endif()
  file(READ "${file}" body)
  if(licence STREQUAL "")
    # The licence of a machine-readable copyright file's "Files: *" paragraph.
    string(REGEX MATCH "\nFiles: \\*[^\n]*\n([^\n]+\n)*License: ([^\n]+)" _ "\n${body}")
    set(licence "${CMAKE_MATCH_2}")
  endif()
  if(licence STREQUAL "")
    message(FATAL_ERROR "no licence name for ${pkg}: give it as ${pkg}=<name>")
  endif()
  set(name "${pkg}")
  set(address "${file}")
  if(DPKG_QUERY)
    execute_process(COMMAND ${DPKG_QUERY} -W "-f=\${Version}|\${source:Package}|\${source:Version}" ${pkg}
                    OUTPUT_VARIABLE q RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      string(REPLACE "|" ";" q "${q}")
      list(GET q 0 version)
      list(GET q 1 src)
      list(GET q 2 srcversion)
      string(REGEX REPLACE "^[0-9]+:" "" srcversion "${srcversion}")
      set(name "${pkg} ${version} (Debian package, source ${src})")
      set(address "https://sources.debian.org/src/${src}/${srcversion}/debian/copyright")
    endif()
  endif()
  add_section("${name}" "${address}" "${licence}" "${body}")
endforeach()

# ---- npm packages of the interface
file(READ "${FRONTEND}/package-lock.json" lock)
string(JSON packages GET "${lock}" packages)
string(JSON npackages LENGTH "${packages}")
math(EXPR last "${npackages} - 1")
foreach(i RANGE ${last})
  string(JSON key MEMBER "${packages}" ${i})
  if(key STREQUAL "")
    continue()  # the interface itself
  endif()
  string(JSON entry GET "${packages}" "${key}")
  string(JSON dev ERROR_VARIABLE err GET "${entry}" dev)
  if(dev STREQUAL "ON" OR dev STREQUAL "true")
    continue()
  endif()
  string(REGEX REPLACE "^.*node_modules/" "" pkg "${key}")
  string(JSON version GET "${entry}" version)
  string(JSON licence ERROR_VARIABLE err GET "${entry}" license)
  if(err OR licence STREQUAL "")
    set(licence "not declared")
  endif()
  set(dir "${FRONTEND}/${key}")
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "npm package ${pkg} is not installed in ${FRONTEND}/node_modules (run npm ci there)")
  endif()
  file(GLOB candidates LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/*")
  list(SORT candidates)
  set(body "")
  foreach(f IN LISTS candidates)
    if(f MATCHES "^[Ll][Ii][Cc][Ee][Nn][CcSs][Ee]([.-].*)?$")
      file(READ "${dir}/${f}" body)
      break()
    endif()
  endforeach()
  if(body STREQUAL "")
    set(body "This package ships no licence file of its own; its package.json declares the licence ${licence}.\n")
  endif()
  add_section("${pkg} ${version} (npm package)" "https://unpkg.com/${pkg}@${version}/" "${licence}" "${body}")
endforeach()

string(APPEND text "\n${rule}\n${count} components.\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
