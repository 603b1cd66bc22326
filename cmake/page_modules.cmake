# Installs the page's npm packages with `npm ci` unless they were installed from this very lock
# file. scripts/setup and every build folder (build, build-release, the sanitizer builds) share one
# node_modules, and `npm ci` deletes it before it installs, so it runs only when the lock changed.
#   cmake -DPAGE_DIR=<page folder> -DNPM=<npm> -P page_modules.cmake
# The stamp, node_modules/.taloma-lock.sha256, holds the SHA-256 of the lock file installed from.
if(NOT PAGE_DIR OR NOT NPM)
  message(FATAL_ERROR "page_modules.cmake needs -DPAGE_DIR and -DNPM")
endif()
set(lock ${PAGE_DIR}/package-lock.json)
set(stamp ${PAGE_DIR}/node_modules/.taloma-lock.sha256)
file(SHA256 ${lock} wanted)
set(installed "")
if(EXISTS ${stamp})
  file(READ ${stamp} installed)
  string(STRIP "${installed}" installed)
endif()
if(NOT installed STREQUAL wanted)
  message(STATUS "Installing the page's npm packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${PAGE_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${PAGE_DIR}")
  endif()
  file(WRITE ${stamp} "${wanted}\n")
elseif(${lock} IS_NEWER_THAN ${stamp})
  # The same lock with a newer time (a checkout): a build must not take the stamp for stale again.
  file(TOUCH ${stamp})
endif()
