# What `make install` puts beside the program and its libraries (their rules
# are in src/main): a working configuration, the systemd unit, the manual
# pages, the configuration guide and the examples. Paths under the install
# prefix follow GNUInstallDirs; the configuration goes to QORIN_CONFIG_DIR
# (or, at install time, to the folder named by the environment variable of
# that name), under DESTDIR when one is given.
include(GNUInstallDirs)

set(QORIN_CONFIG_DIR "/etc/qorin" CACHE PATH "Where `make install` puts the configuration")

# Helpers of the install script, defined first: every install(CODE) block
# below runs in the same script. Everything made here gets its mode from
# QorinInstallModes.cmake.
install(CODE "
  # The configuration folder of this install.
  if(DEFINED ENV{QORIN_CONFIG_DIR} AND NOT \"\$ENV{QORIN_CONFIG_DIR}\" STREQUAL \"\")
    set(qorin_config_dir \"\$ENV{QORIN_CONFIG_DIR}\")
  else()
    set(qorin_config_dir \"${QORIN_CONFIG_DIR}\")
  endif()
  # The documentation folder under the prefix of this install (cmake
  # --install --prefix), as the installed files must name it.
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_DOCDIR}\")
    set(qorin_doc_dir \"${CMAKE_INSTALL_DOCDIR}\")
  else()
    set(qorin_doc_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  endif()

  # Writes `text` to `dir`/`name` under DESTDIR and records it as installed.
  function(qorin_install_text dir name text)
    set(path \"\$ENV{DESTDIR}\${dir}/\${name}\")
    message(STATUS \"Installing: \${path}\")
    qorin_make_folder(\"\$ENV{DESTDIR}\${dir}\")
    file(WRITE \"\${path}\" \"\${text}\")
    file(CHMOD \"\${path}\" PERMISSIONS \${qorin_file_permissions})
    set(CMAKE_INSTALL_MANIFEST_FILES \${CMAKE_INSTALL_MANIFEST_FILES} \"\${path}\" PARENT_SCOPE)
  endfunction()
")

# ---- Documentation -----------------------------------------------------------
# The whole examples/ folder and scripts/mint-token, as they are in the source
# tree (the unit is installed below, with its paths set).
qorin_install_folder(${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILE_PERMISSIONS ${QORIN_FILE_PERMISSIONS}
        DIRECTORY_PERMISSIONS ${QORIN_FOLDER_PERMISSIONS}
        PATTERN "demo-private.pem" PERMISSIONS ${QORIN_FILE_PERMISSIONS}
        PATTERN "qorin.service" EXCLUDE)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/mint-token DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PERMISSIONS ${QORIN_PROGRAM_PERMISSIONS})
install(FILES ${CMAKE_SOURCE_DIR}/docs/configuration.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PERMISSIONS ${QORIN_FILE_PERMISSIONS})
# The manual pages name the guide and the examples where the default prefix
# puts them; the installed pages name them where this install put them.
foreach(page qorin.8 qorin.conf.5)
  string(REGEX REPLACE ".*\\." "" section "${page}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_MANDIR}")
    set(man_dir "${CMAKE_INSTALL_MANDIR}/man${section}")
  else()
    set(man_dir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man${section}")
  endif()
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/docs/${page}\" page)
    string(REPLACE \"/usr/local/share/doc/qorin\" \"\${qorin_doc_dir}\" page \"\${page}\")
    qorin_install_text(\"${man_dir}\" ${page} \"\${page}\")
  ")
endforeach()

# ---- systemd unit ------------------------------------------------------------
# examples/qorin.service names the default paths; the installed copy names the
# program under the prefix of this install and the configuration folder of
# this install. PREFIX/lib/systemd/system is where systemd looks for local
# (/usr/local) and packaged (/usr) units.
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/examples/qorin.service\" unit)
  set(from \"ExecStart=/usr/local/bin/qorin --config /etc/qorin/qorin.conf\")
  string(FIND \"\${unit}\" \"\${from}\" at)
  if(at EQUAL -1)
    message(FATAL_ERROR \"examples/qorin.service: no line '\${from}' to set the installed paths in\")
  endif()
  string(REPLACE \"\${from}\"
    \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qorin --config \${qorin_config_dir}/qorin.conf\"
    unit \"\${unit}\")
  qorin_install_text(\"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" qorin.service \"\${unit}\")
")

# ---- Configuration -----------------------------------------------------------
# A working configuration, written only by the first install: when the
# configuration folder exists already, it is the administrator's, and it is
# left exactly as it is, files they removed included (an example alias that
# came back could clash with their own, and an example user that came back
# would get a working key). The folder is filled beside its final name and
# renamed into place last, so an install that fails half-way leaves no
# folder that a later one would take for the administrator's.
#
# The example users' credentials are public (they are in the source tree),
# so the installed configuration gets neither of them: its one user has an
# API key drawn at install time, readable by root only. Only the process
# aliases are installed: a service that finds itself in a container refuses
# to start with a container alias while no engine is reachable, so the
# container example stays under the documentation's examples
# (alias.d/containers.yaml).
install(CODE "
  set(conf \"\$ENV{DESTDIR}\${qorin_config_dir}\")
  if(EXISTS \"\${conf}\" OR IS_SYMLINK \"\${conf}\")
    message(STATUS \"Kept: \${conf} exists, so the example configuration is not installed into it; its files stay as they are, removed ones included\")
  else()
    set(draft \"\${conf}.installing\")
    file(REMOVE_RECURSE \"\${draft}\")
    get_filename_component(conf_parent \"\${conf}\" DIRECTORY)
    qorin_make_folder(\"\${conf_parent}\")
    # The draft stays closed to other accounts while the key is drawn and
    # written: the users file is 0600 only once it has been written, and an
    # account that opened it before then would keep reading it. Lookups go
    # through the draft, so closing it, before anything is in it, covers every
    # file and folder inside.
    file(MAKE_DIRECTORY \"\${draft}\")
    file(CHMOD \"\${draft}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    qorin_make_folder(\"\${draft}/alias.d\")
    qorin_make_folder(\"\${draft}/auth.d\")
    file(COPY \"${CMAKE_SOURCE_DIR}/examples/qorin.conf\" DESTINATION \"\${draft}\"
         FILE_PERMISSIONS \${qorin_file_permissions})
    file(COPY \"${CMAKE_SOURCE_DIR}/examples/alias.d/examples.yaml\" DESTINATION \"\${draft}/alias.d\"
         FILE_PERMISSIONS \${qorin_file_permissions})
    execute_process(COMMAND openssl rand -hex 24 OUTPUT_VARIABLE key
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR key STREQUAL \"\")
      file(REMOVE_RECURSE \"\${draft}\")
      message(FATAL_ERROR \"openssl rand failed: cannot draw the example user's API key\")
    endif()
    set(users \"\${draft}/auth.d/example-users.yaml\")
    file(WRITE \"\${users}\" \"# The example user; its API key was drawn when Qorin was installed.
# box-date is the container example (not installed in alias.d).
- username: demo
  api_keys:
    - \${key}
  aliases:
    - greet
    - fortune
    - box-date
\")
    file(CHMOD \"\${users}\" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(CHMOD \"\${draft}\" PERMISSIONS \${qorin_folder_permissions})
    file(RENAME \"\${draft}\" \"\${conf}\")
    foreach(file qorin.conf alias.d/examples.yaml auth.d/example-users.yaml)
      message(STATUS \"Installing: \${conf}/\${file}\")
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${conf}/\${file}\")
    endforeach()
    message(STATUS \"The API key of the example user demo was drawn now: \${conf}/auth.d/example-users.yaml\")
  endif()
")
