# Debian packages (cpack -G DEB, or the package-* presets), one per install
# component:
#   clockdemo          clock_demo, ds3231ctl and the emulated board (launcher, preload)
#   libclockdemo1      the shared libraries, named by their SONAME version
#   libclockdemo-dev   headers, static libraries, CMake package, pkg-config
#   python3-clockdemo  the Python package (Architecture: all)
# Packages are built with CMAKE_INSTALL_PREFIX=/usr so that the libraries go
# to Debian's multiarch folder (/usr/lib/<triple>).
if(CMAKE_CROSSCOMPILING)
    if(NOT CLOCKDEMO_DEB_ARCH)
        message(FATAL_ERROR "Cross toolchain does not name its Debian architecture "
            "(CLOCKDEMO_DEB_ARCH)")
    endif()
    set(clockdemo_deb_arch ${CLOCKDEMO_DEB_ARCH})
else()
    execute_process(COMMAND dpkg --print-architecture
        OUTPUT_VARIABLE clockdemo_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
    if(NOT clockdemo_deb_arch)
        set(clockdemo_deb_arch amd64)
    endif()
endif()

set(CPACK_PACKAGE_NAME clockdemo)
set(CPACK_PACKAGE_VENDOR "clockdemo developers")
set(CPACK_PACKAGE_CONTACT "clockdemo developers <clockdemo@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's first description line is its own synopsis. CPack puts the
# project-wide summary in front of it unless that summary is CPack's
# default, so it is set to the default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The packages carry no debug information.
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Libraries Development Python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${clockdemo_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION embedded)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Dependencies are written out rather than computed with dpkg-shlibdeps,
# which cannot see the target's libc6 in a cross build. The product code
# (clock_demo and the shared libraries) needs only the C library; the
# emulated board's launcher uses the C++ library, and its preload carries
# its own, whose random device calls arc4random. The minimum versions cover
# the symbol versions the binaries use (armhf with 64-bit time needs glibc's
# *_time64 entry points, added in 2.34; arc4random was added in 2.36).
# tests/package checks them against every ELF file in the packages, both
# ways: each library a file needs is listed, and each listed one is needed.
set(clockdemo_base_depends "libc6 (>= 2.34)")
set(clockdemo_runtime_depends "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
set(clockdemo_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME clockdemo)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION embedded)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${clockdemo_runtime_depends}")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "DS3231 real-time clock demonstration with an emulated board
clock_demo sets a DS3231 clock on I2C bus 0 (address 0x68) to
2099-12-31 23:59:50 and prints weekday, date, time and temperature about
once a second until interrupted.

ds3231ctl keeps the system's time with the chip (show, set, systohc,
hctosys, compare) and reaches its alarms, outputs, aging offset and
temperature, through the kernel's RTC device when a driver holds the chip.

emuboard runs any program against an emulated board (a DS3231 on an
emulated /dev/i2c-0, /etc/issue and sysfs GPIO) without hardware.")

# The package carries ds3231ctl's systemd units and the defaults file
# /etc/default/ds3231ctl (a conffile); the maintainer scripts do what Debian's
# systemd helpers do for units installed disabled.
set(clockdemo_debian ${PROJECT_SOURCE_DIR}/packaging/debian/clockdemo)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${clockdemo_debian}/conffiles
    ${clockdemo_debian}/postinst ${clockdemo_debian}/prerm ${clockdemo_debian}/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME libclockdemo${PROJECT_VERSION_MAJOR})
# Its shlibs file, one line per shared library as dh_makeshlibs writes it,
# is written here rather than by CPack: CPack's would look at every shared
# object of every package and warn about the emulated board's preload,
# which is loaded by path and never linked, so it has no soname.
set(clockdemo_shlibs_file ${CMAKE_BINARY_DIR}/deb-control/libraries/shlibs)
set(clockdemo_shlibs "")
foreach(tgt IN LISTS CLOCKDEMO_SHARED_LIBRARIES)
    get_target_property(name ${tgt} OUTPUT_NAME)
    string(APPEND clockdemo_shlibs "lib${name} ${PROJECT_VERSION_MAJOR} "
        "${CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME} (>= ${clockdemo_deb_version})\n")
endforeach()
file(WRITE ${clockdemo_shlibs_file} "${clockdemo_shlibs}")
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_DEPENDS "${clockdemo_base_depends}")
set(CPACK_DEBIAN_LIBRARIES_DESCRIPTION
    "DS3231 clock driver and device access layer (shared libraries)
libds3231 drives a DS3231 real-time clock over I2C; libdevlayer is the
device access layer under it: I2C bus, GPIO pins (sysfs or the GPIO
character device) and a serial port over the Linux device files.")

# The shared library package activates libc's ldconfig trigger, which
# replaces ldconfig calls in postinst and postrm (CPack writes none, as it
# does not look at the files).
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_EXTRA
    ${clockdemo_shlibs_file}
    ${PROJECT_SOURCE_DIR}/packaging/debian/libclockdemo1/triggers)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libclockdemo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libclockdemo${PROJECT_VERSION_MAJOR} (= ${clockdemo_deb_version})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "DS3231 clock driver and device access layer (development files)
Headers (usable from C and C++), static libraries, the CMake package
(find_package(ClockDemo)) and the pkg-config file (clockdemo) of libds3231
and libdevlayer.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-clockdemo)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= 3.11), libclockdemo${PROJECT_VERSION_MAJOR} (>= ${clockdemo_deb_version})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/python3-clockdemo/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/python3-clockdemo/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "DS3231 clock driver from Python
The Python 3 package clockdemo: a DS3231 real-time clock on I2C with
coherent time reads as datetimes, the lost-power flag, both alarms, the
aging offset and the temperature, over libds3231 (ctypes); and GPIO lines
on the kernel's GPIO character device with their edge events, over
libdevlayer. Failures are OSError subclasses that say what is wrong.")

# Every package's copyright file and Debian changelog, in
# /usr/share/doc/<package>, and its lintian overrides: the findings that stay,
# each with its reason (packaging/lintian/<package>).
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/${package}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
endforeach()

include(CPack)
