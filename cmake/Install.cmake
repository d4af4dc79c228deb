# Installation: the program, the emulated board, the layer's and the
# driver's libraries with their headers, a CMake package and a pkg-config
# file. Install components, which the Debian packages follow:
#   Runtime      clock_demo, ds3231ctl, the board launcher emuboard and its preload
#   Libraries    the shared libraries (libds3231.so.1, libdevlayer.so.1)
#   Development  headers, static libraries, .so links, CMake and pkg-config
include(CMakePackageConfigHelpers)

set(CLOCKDEMO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ClockDemo)
set(CLOCKDEMO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/clockdemo)
# The launcher looks for its preload here, relative to its own bin/ folder.
set(CLOCKDEMO_INSTALL_PRELOADDIR ${CMAKE_INSTALL_LIBDIR}/clockdemo)
# ds3231ctl's defaults file goes to the system's configuration folder: /etc
# for the /usr prefix (GNUInstallDirs' rule), else <prefix>/etc.
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}")
    set(CLOCKDEMO_INSTALL_SYSCONFDIR ${CMAKE_INSTALL_SYSCONFDIR})
else()
    set(CLOCKDEMO_INSTALL_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
endif()
# systemd units: where Debian 12's systemd keeps its own for the /usr prefix
# (systemd.pc's systemdsystemunitdir), else <prefix>/lib/systemd/system.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(CLOCKDEMO_INSTALL_UNITDIR /lib/systemd/system)
else()
    set(CLOCKDEMO_INSTALL_UNITDIR lib/systemd/system)
endif()

# The shared libraries users link; the Debian package's shlibs file names
# each of them (cmake/Packaging.cmake).
set(CLOCKDEMO_SHARED_LIBRARIES devlayer_shared ds3231_shared)
install(TARGETS ${CLOCKDEMO_SHARED_LIBRARIES} EXPORT ClockDemoTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT Libraries NAMELINK_COMPONENT Development
    PUBLIC_HEADER DESTINATION ${CLOCKDEMO_INSTALL_INCLUDEDIR}
        COMPONENT Development)
install(TARGETS devlayer ds3231 EXPORT ClockDemoTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    PUBLIC_HEADER DESTINATION ${CLOCKDEMO_INSTALL_INCLUDEDIR}
        COMPONENT Development)

install(EXPORT ClockDemoTargets NAMESPACE ClockDemo::
    DESTINATION ${CLOCKDEMO_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ClockDemoConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/ClockDemoConfig.cmake
    INSTALL_DESTINATION ${CLOCKDEMO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ClockDemoConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/ClockDemoConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/ClockDemoConfigVersion.cmake
    DESTINATION ${CLOCKDEMO_INSTALL_CMAKEDIR} COMPONENT Development)

# pkg-config: the prefix is found from the .pc file's own place, so an
# installed tree works wherever it is put (--prefix, DESTDIR, an unpacked
# package).
file(RELATIVE_PATH CLOCKDEMO_PC_TO_PREFIX
    /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" CLOCKDEMO_PC_TO_PREFIX "${CLOCKDEMO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/clockdemo.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/clockdemo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/clockdemo.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

install(TARGETS clock_demo ds3231ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(FILES ${PROJECT_BINARY_DIR}/packaging/clock_demo.1.gz
    ${PROJECT_BINARY_DIR}/packaging/ds3231ctl.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
if(TARGET emuboard AND TARGET emuboard_preload)
    install(TARGETS emuboard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    install(TARGETS emuboard_preload
        LIBRARY DESTINATION ${CLOCKDEMO_INSTALL_PRELOADDIR} COMPONENT Runtime
        NAMELINK_SKIP)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/emuboard.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
endif()

# ds3231ctl's bash completion, its systemd units (they stay disabled until
# enabled) and the defaults file they read.
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/ds3231ctl
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT Runtime)
install(FILES ${packaging_out}/systemd/ds3231-hctosys.service
    ${packaging_out}/systemd/ds3231-systohc.service
    ${packaging_out}/systemd/ds3231-systohc.timer
    ${packaging_out}/systemd/ds3231-refclock.service
    ${packaging_out}/systemd/ds3231-calibrate.service
    ${packaging_out}/systemd/ds3231-calibrate.timer
    ${packaging_out}/systemd/ds3231-keep.service
    DESTINATION ${CLOCKDEMO_INSTALL_UNITDIR} COMPONENT Runtime)
# The chrony configuration for ds3231-refclock.service, as an example.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/examples/chrony-ds3231.conf
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/clockdemo/examples COMPONENT Runtime)
# Prometheus alert rules for ds3231ctl metrics' gauges, as an example.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/examples/prometheus/ds3231-alerts.yml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/clockdemo/examples/prometheus COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/default-ds3231ctl
    DESTINATION ${CLOCKDEMO_INSTALL_SYSCONFDIR}/default RENAME ds3231ctl COMPONENT Runtime)
