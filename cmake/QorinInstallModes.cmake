# The modes `make install` gives what it makes, whatever the umask of the
# process that installs: folders and programs (the program, scripts)
# rwxr-xr-x, other files (shared libraries included) rw-r--r--. Only root
# may change what the service loads and runs: a folder of aliases or
# libraries that another account can write is a way to run commands as the
# service. The one file that holds a secret (the drawn API key) narrows its
# own mode where it is written (QorinInstall.cmake). Folders that exist
# before the install keep their modes. Included before any module, so that
# its install-time helper is defined before the first install rule runs.
set(QORIN_FOLDER_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                             WORLD_READ WORLD_EXECUTE)
set(QORIN_PROGRAM_PERMISSIONS ${QORIN_FOLDER_PERMISSIONS})
set(QORIN_FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The folders install() makes on its own. CMake creates them with this mode
# less the umask, so a restrictive umask still narrows it: each destination
# is also made ahead of its rule (qorin_install_folder). Each directory's
# install script sets this from its own scope, so it is set before any
# module is added.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${QORIN_FOLDER_PERMISSIONS})

# At install time: the modes as the install script spells them, and
# qorin_make_folder(dir), which makes `dir` and every missing folder above it
# (under DESTDIR when the path says so), each set to the folders' mode.
# file(MAKE_DIRECTORY), file(WRITE) and file(COPY) leave modes to the umask,
# so every install(CODE) step that makes something sets its mode itself.
list(JOIN QORIN_FOLDER_PERMISSIONS " " folder_permissions)
list(JOIN QORIN_FILE_PERMISSIONS " " file_permissions)
install(CODE "
  set(qorin_folder_permissions ${folder_permissions})
  set(qorin_file_permissions ${file_permissions})
  function(qorin_make_folder dir)
    set(missing)
    set(at \"\${dir}\")
    while(NOT EXISTS \"\${at}\" AND NOT IS_SYMLINK \"\${at}\")
      list(PREPEND missing \"\${at}\")
      get_filename_component(parent \"\${at}\" DIRECTORY)
      if(parent STREQUAL at OR parent STREQUAL \"\")
        break()
      endif()
      set(at \"\${parent}\")
    endwhile()
    foreach(folder IN LISTS missing)
      file(MAKE_DIRECTORY \"\${folder}\")
      file(CHMOD \"\${folder}\" PERMISSIONS \${qorin_folder_permissions})
    endforeach()
  endfunction()
")

# Makes the install destination `destination` (absolute, or under the install
# prefix, as install() takes it) and the missing folders above it at install
# time, each with the folders' mode. Call it before the install() rules that
# fill that destination.
function(qorin_install_folder destination)
  if(IS_ABSOLUTE "${destination}")
    set(folder "${destination}")
  else()
    set(folder "\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  install(CODE "qorin_make_folder(\"\$ENV{DESTDIR}${folder}\")")
endfunction()
