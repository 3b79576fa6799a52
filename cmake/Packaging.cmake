# What is installed besides the programs and libraries (which each folder installs itself), and
# the Debian package: `cpack -G DEB` in a build without sanitizers (README, "Other builds").
set(TOLMER_VERSION 0.1.0)
set(TOLMER_PACKAGE_MAINTAINER "Tolmer team <packaging@tolmer.example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# The camera's systemd user unit, written at install time so that ExecStart names the
# program where this install puts it (`cmake --install --prefix` included).
if(TARGET pipewire_camera)
  set(_unit ${CMAKE_BINARY_DIR}/packaging/tolmer-camera.service)
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/packaging/tolmer-camera.service.in\" _text)
    string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${TOLMER_INSTALL_BINDIR}\" _text \"\${_text}\")
    string(REPLACE \"@DOCDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${TOLMER_INSTALL_DOCDIR}\" _text \"\${_text}\")
    file(WRITE \"${_unit}\" \"\${_text}\")")
  install(FILES ${_unit} DESTINATION lib/systemd/user)
endif()

file(GLOB _docs ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${_docs} ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${TOLMER_INSTALL_DOCDIR})
# The changelog, in Debian's format.
set(VERSION ${TOLMER_VERSION})
set(MAINTAINER ${TOLMER_PACKAGE_MAINTAINER})
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog
               @ONLY)
# Debian wants the changelog and manual pages compressed reproducibly (gzip -n: no name or time).
find_program(GZIP gzip REQUIRED)
set(_compressed "")
function(tolmer_gzip source output destination)
  add_custom_command(OUTPUT ${output} COMMAND ${GZIP} -9nc ${source} > ${output} DEPENDS ${source})
  install(FILES ${output} DESTINATION ${destination})
  set(_compressed ${_compressed} ${output} PARENT_SCOPE)
endfunction()
tolmer_gzip(${CMAKE_BINARY_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz
            ${TOLMER_INSTALL_DOCDIR})
get_property(_installed GLOBAL PROPERTY TOLMER_INSTALLED_TARGETS)
foreach(_t IN LISTS _installed)
  if(EXISTS ${CMAKE_SOURCE_DIR}/packaging/man/${_t}.1)
    tolmer_gzip(${CMAKE_SOURCE_DIR}/packaging/man/${_t}.1 ${CMAKE_BINARY_DIR}/packaging/${_t}.1.gz
                share/man/man1)
  endif()
endforeach()
add_custom_target(tolmer_docs ALL DEPENDS ${_compressed})

# `installable` builds what the install rules take and nothing else (no tests, fuzzers or
# benchmarks); a build configured with CMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON packages after it alone.
add_custom_target(installable)
add_dependencies(installable ${_installed} tolmer_docs)

set(CPACK_PACKAGE_NAME tolmer)
set(CPACK_PACKAGE_VERSION ${TOLMER_VERSION})
set(CPACK_PACKAGE_VENDOR "Tolmer team")
set(CPACK_PACKAGE_CONTACT ${TOLMER_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "show, record and control an attached phone")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOLMER_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TOLMER_INSTALL_LIBDIR})
# The camera unit runs under PipeWire; the package's scripts enable it with deb-systemd-helper.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary first and indents this long description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The native parts of a desktop application for an attached phone or tablet:
hidlink makes this machine a Bluetooth HID keyboard and mouse towards the
phone (through BlueZ), camtap captures from cameras and PipeWire into files,
the framesink plug-in shows the phone's screen in the browser host, and the
dalcam plug-in is the virtual camera Tolmer Screen Capture, published to
every PipeWire or V4L2 application by pipewire_camera, which a systemd user
unit starts in each session.")
include(CPack)
