# Finds nlohmann_json (the simulator's model parser and the C++ tests read JSON with it), or stops
# with the name of the package that provides it.
find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  message(FATAL_ERROR
    "nlohmann_json 3.10 or later was not found; the simulated runtime needs it. On Debian or Ubuntu "
    "install the package nlohmann-json3-dev (apt-get install nlohmann-json3-dev), or point "
    "CMAKE_PREFIX_PATH at another installation.")
endif()
