# Outside libraries, each found once and exposed as an imported target.
find_package(Threads REQUIRED)

find_package(Boost 1.81 EXACT REQUIRED)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers INTERFACE ${Boost_INCLUDE_DIRS})
endif()

find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)

find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::UTF8PROC)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET GLOBAL libutf8proc)
endif()
if(NOT TARGET PkgConfig::MD4C)
  pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET GLOBAL md4c)
endif()
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::PCRE2)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET GLOBAL libpcre2-8)
endif()
