# Build identity and service settings, compiled into generated/buildconfig.h.
set(ORLITH_VERSION "2026.01.21-11273a4" CACHE STRING "Launcher version")
set(ORLITH_BRANCH "dev" CACHE STRING "Launcher branch; \"release\" for production, \"dev\" for development builds")
set(ORLITH_PROD_DOMAIN "orlith.norvane.com" CACHE STRING "Base domain of the production services")
set(ORLITH_NONPROD_DOMAIN "localhost:18443" CACHE STRING "Base domain of the non-production services")
set(ORLITH_SENTRY_DSN "" CACHE STRING "Error-reporting DSN; empty disables reporting")
set(ORLITH_INSTANCE_UUID "6f1e2d3c-9a4b-4c5d-8e7f-0a1b2c3d4e5f" CACHE STRING "Single-instance lock identifier")
set(ORLITH_PROGRAM_NAME "com.norvane.OrlithLauncher" CACHE STRING "Linux program name")

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/buildconfig.h.in ${CMAKE_BINARY_DIR}/generated/buildconfig.h @ONLY)
