# `make install` and `make package`: what a laboratory installs.
#
#   <prefix>/bin/                       taskhost, queuectl
#   <prefix>/lib/queue/                 the queue module, the example translators and the platform
#                                       libraries they all load (private: found through RUNPATH)
#   <prefix>/include/queue/             the translator SDK header
#   <prefix>/share/pkgconfig/           queue-translator.pc
#   <prefix>/share/man/man1, man8       queuectl(1), taskhost(8)
#   <prefix>/lib/systemd/system/        taskhost.service
#   <prefix>/share/doc/queue-task/      README, copyright, changelog (a native package's)
#   /etc/queue, /var/lib/queue          the package only: taskhost's options (root's), the data
#                                       directory with its tables and site file (the service's)
# The package adds the system user, /var/lib/queue and /etc/queue (its maintainer scripts).
include(GNUInstallDirs)

set(QUEUE_PACKAGE_NAME queue-task)
set(QUEUE_PACKAGE_VERSION 1.0.0)
set(QUEUE_MODULE_SUBDIR lib/queue)
set(QUEUE_SYSTEM_USER queue)
set(QUEUE_DATA_DIR /var/lib/queue)
set(QUEUE_CONFIG_DIR /etc/queue)

# Installed programs find the platform libraries in lib/queue; those libraries find each other.
# The installed targets are linked with their search path as it is to stay: left to CMake, the
# build tree's copy would get the build folder followed by an empty entry (room for the rewrite at
# install), and an empty entry is the working directory, whose libraries would then be loaded.
# The libraries and modules sit in one folder in both trees; the programs look in lib (the build
# tree) and lib/queue, and the install leaves them lib/queue alone (QUEUE_PROGRAM_RPATH below).
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${QUEUE_MODULE_SUBDIR};$ORIGIN")
foreach(target vantor recman recman_postgres sites datetime queue text_translator file_delivery)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
endforeach()
set(QUEUE_PROGRAM_RPATH "$ORIGIN/../${QUEUE_MODULE_SUBDIR}")
foreach(target taskhost queuectl)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/../lib;${QUEUE_PROGRAM_RPATH}")
endforeach()

install(TARGETS taskhost queuectl RUNTIME DESTINATION bin)
# The new path is the shorter, so it is written in place; a program already rewritten by an
# earlier install into the same prefix is left as it is.
install(CODE "
  foreach(program taskhost queuectl)
    file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${program}\"
      OLD_RPATH \"\\$ORIGIN/../lib:${QUEUE_PROGRAM_RPATH}\" NEW_RPATH \"${QUEUE_PROGRAM_RPATH}\")
  endforeach()
")
install(TARGETS queue text_translator file_delivery vantor recman recman_postgres sites datetime
  LIBRARY DESTINATION ${QUEUE_MODULE_SUBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/sdk/queue_translator.h DESTINATION include/queue)

# Files that name installed paths are written at install time, for the prefix the install (or
# CPack, which installs into its staging folder with the packaging prefix) is run with.
set(QUEUE_TEMPLATE_DIR ${CMAKE_CURRENT_LIST_DIR})
install(CODE "
  set(QUEUE_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QUEUE_MODULE_DIR \"\${CMAKE_INSTALL_PREFIX}/${QUEUE_MODULE_SUBDIR}\")
  set(QUEUE_SYSTEM_USER ${QUEUE_SYSTEM_USER})
  set(QUEUE_DATA_DIR ${QUEUE_DATA_DIR})
  set(QUEUE_CONFIG_DIR ${QUEUE_CONFIG_DIR})
  set(QUEUE_VERSION ${QUEUE_PACKAGE_VERSION})
  set(staging \"${CMAKE_BINARY_DIR}/packaging-staging\")
  foreach(template taskhost.service queue-translator.pc taskhost.8 queuectl.1)
    configure_file(\"${QUEUE_TEMPLATE_DIR}/\${template}.in\" \"\${staging}/\${template}\" @ONLY)
  endforeach()
  foreach(page taskhost.8 queuectl.1)
    execute_process(COMMAND gzip -9nf \"\${staging}/\${page}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"gzip \${page} failed\")
    endif()
  endforeach()
  file(INSTALL \"\${staging}/taskhost.service\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(INSTALL \"\${staging}/queue-translator.pc\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/pkgconfig\")
  file(INSTALL \"\${staging}/taskhost.8.gz\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/man/man8\")
  file(INSTALL \"\${staging}/queuectl.1.gz\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/man/man1\")
")
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
  DESTINATION share/doc/${QUEUE_PACKAGE_NAME})
install(CODE "
  execute_process(COMMAND gzip -9nc \"${CMAKE_CURRENT_LIST_DIR}/debian/changelog\"
    OUTPUT_FILE \"${CMAKE_BINARY_DIR}/packaging-staging/changelog.gz\" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"gzip changelog failed\")
  endif()
  file(INSTALL \"${CMAKE_BINARY_DIR}/packaging-staging/changelog.gz\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/doc/${QUEUE_PACKAGE_NAME}\")
")
# /etc and /var are the system's, not the prefix's: only the package brings these folders (its
# postinst gives them their owner and first content).
install(DIRECTORY DESTINATION ${QUEUE_CONFIG_DIR} COMPONENT system EXCLUDE_FROM_ALL)
install(DIRECTORY DESTINATION ${QUEUE_DATA_DIR} COMPONENT system EXCLUDE_FROM_ALL)

# ---- The Debian package (cpack -G DEB, `make package`).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUEUE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${QUEUE_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Queue task maintainers <maintainers@users.noreply.c-seed-ed299551.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "queue task of a laboratory data system, with its task host")
# CPack puts the summary first and indents these lines; an empty line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The queue task works the exchange queue between a laboratory's database
and its remote sites: it hands queued items to each site's translator
module and turns received files back into queue items.

This package holds the task host taskhost (run as the systemd service
taskhost.service), the operator's tool queuectl, the queue module, the
example translators and the header to build translator modules against.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/;${CMAKE_BINARY_DIR};${PROJECT_NAME};system;/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
