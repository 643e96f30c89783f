# Build identity and service settings, compiled into generated/buildconfig.h.
set(ORLITH_VERSION "2026.01.21-11273a4" CACHE STRING "Launcher version")
set(ORLITH_BRANCH "dev" CACHE STRING "Launcher branch; \"release\" for production, \"dev\" for development builds")
set(ORLITH_PROD_DOMAIN "orlith.norvane.com" CACHE STRING "Base domain of the production services")
set(ORLITH_NONPROD_DOMAIN "localhost:18443" CACHE STRING "Base domain of the non-production services")
set(ORLITH_SENTRY_DSN "" CACHE STRING "Error-reporting DSN; empty disables reporting")
set(ORLITH_INSTANCE_UUID "6f1e2d3c-9a4b-4c5d-8e7f-0a1b2c3d4e5f" CACHE STRING "Single-instance lock identifier")
# The 32-byte application constant (64 hex digits) mixed into the device key, and the keyring
# identifiers of the three encrypted files (upper-case UUIDs, one per file).
set(ORLITH_APP_CONSTANT "5c0e8a41f3d2b97716a4e05d9b28c3f1e47a6d0b82c59f13a6e7d4b0c18f2a95" CACHE STRING "Device-key application constant, 64 hex digits")
set(ORLITH_ACCOUNT_KEY_ID "3F1C9A52-7B0E-4D86-A2C4-91E5D07B6F38" CACHE STRING "Keyring identifier of the account file key")
set(ORLITH_STATE_KEY_ID "A84D20E7-5C13-4F9B-8E6A-2D7F0B41C953" CACHE STRING "Keyring identifier of the application state file key")
set(ORLITH_NOTE_KEY_ID "6E0B7F31-D2A8-4C45-B917-03FA8E5C2D64" CACHE STRING "Keyring identifier of the self-update note key")
set(ORLITH_PROGRAM_NAME "com.norvane.OrlithLauncher" CACHE STRING "Linux program name")
# Off where a package manager installs and updates the launcher (scripts/package.sh): a player
# cannot replace /usr/bin/orlith-launcher, so a self-update there could only fail, at every start.
option(ORLITH_SELF_UPDATE "The launcher replaces its own executable with new releases" ON)
if(ORLITH_SELF_UPDATE)
  set(ORLITH_SELF_UPDATE_C true)
else()
  set(ORLITH_SELF_UPDATE_C false)
endif()

# The connectivity probes (Apple's, Google's, Ubuntu's, Microsoft's check pages) and the clock
# references (Apple's, Google's, Cloudflare's, Microsoft's home pages), four URLs each in that
# order, ";"-separated. Empty: the vendors' public endpoints in release builds, the local
# publisher services (orlith-devservices) in every other build.
set(ORLITH_PROBE_URLS "" CACHE STRING "Connectivity probe URLs (four); empty picks by branch")
set(ORLITH_CLOCK_URLS "" CACHE STRING "Clock reference URLs (four); empty picks by branch")
if(ORLITH_BRANCH STREQUAL "release")
  set(_orlith_probe_default "http://captive.apple.com/hotspot-detect.html;http://connectivitycheck.gstatic.com/generate_204;http://connectivity-check.ubuntu.com/;http://www.msftconnecttest.com/connecttest.txt")
  set(_orlith_clock_default "http://www.apple.com/;http://www.google.com/;http://www.cloudflare.com/;http://www.microsoft.com/")
else()
  set(_orlith_c "https://connectivity.${ORLITH_NONPROD_DOMAIN}")
  set(_orlith_probe_default "${_orlith_c}/hotspot-detect.html;${_orlith_c}/generate_204;${_orlith_c}/check_network_status.txt;${_orlith_c}/connecttest.txt")
  set(_orlith_c "https://clock.${ORLITH_NONPROD_DOMAIN}")
  set(_orlith_clock_default "${_orlith_c}/apple;${_orlith_c}/google;${_orlith_c}/cloudflare;${_orlith_c}/microsoft")
endif()
foreach(_kind PROBE CLOCK)
  set(_urls "${ORLITH_${_kind}_URLS}")
  if(NOT _urls)
    string(TOLOWER "${_kind}" _k)
    set(_urls "${_orlith_${_k}_default}")
  endif()
  list(LENGTH _urls _n)
  if(NOT _n EQUAL 4)
    message(FATAL_ERROR "ORLITH_${_kind}_URLS needs four URLs, got ${_n}: ${_urls}")
  endif()
  list(JOIN _urls "\", \"" _joined)
  set(ORLITH_${_kind}_URLS_C "\"${_joined}\"")
endforeach()

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/buildconfig.h.in ${CMAKE_BINARY_DIR}/generated/buildconfig.h @ONLY)
