# What `cmake --install` puts under the prefix (default /usr/local):
#   bin/vantrel-server
#   share/vantrel/                 the service's working directory:
#     templates/index.html         the dashboard page
#     logs/                        mount point for /var/log/vantrel (see the unit)
#     spool/                       mount point for /var/lib/vantrel (see the unit)
#     schema/sensor_data.sql       the readings table on its own
#     schema/migrations/NNN_*.sql  the schema's steps, applied by scripts/migrate.sh
#     scripts/                     migrate.sh and the other database scripts
#   lib/systemd/system/            every unit of deploy/: vantrel.service, vantrel@.service,
#                                  vantrel-logclean.{service,timer}, vantrel-retention.{service,timer}, ...
#   lib/sysusers.d/vantrel.conf    the system user
#   share/man/man8/vantrel-server.8  the manual page
#   share/doc/vantrel/             README.md, vantrel.default (example settings)
# The unit files in deploy/ name the paths of the prefix /usr/local; they are
# rewritten at install time for the prefix actually used (also `--prefix`).
include(GNUInstallDirs)

set(VANTREL_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go, relative to the prefix or absolute")
set(VANTREL_SYSUSERSDIR "lib/sysusers.d" CACHE STRING
    "Where the sysusers.d entry goes, relative to the prefix or absolute")

set(_vantrel_data "${CMAKE_INSTALL_DATADIR}/vantrel")
set(_vantrel_doc "${CMAKE_INSTALL_DATADIR}/doc/vantrel")

install(FILES ${CMAKE_SOURCE_DIR}/templates/index.html DESTINATION ${_vantrel_data}/templates)
install(FILES ${CMAKE_SOURCE_DIR}/schema/sensor_data.sql DESTINATION ${_vantrel_data}/schema)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/schema/migrations DESTINATION ${_vantrel_data}/schema
        FILES_MATCHING PATTERN "*.sql")
# The database scripts find schema/ beside their own folder, as in the sources.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/migrate.sh ${CMAKE_SOURCE_DIR}/scripts/retention.sh
                 ${CMAKE_SOURCE_DIR}/scripts/backup.sh ${CMAKE_SOURCE_DIR}/scripts/restore.sh
        DESTINATION ${_vantrel_data}/scripts)
install(FILES ${CMAKE_SOURCE_DIR}/scripts/db-connection.sh DESTINATION ${_vantrel_data}/scripts)
install(DIRECTORY DESTINATION ${_vantrel_data}/logs)
install(DIRECTORY DESTINATION ${_vantrel_data}/spool)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/deploy/vantrel.default
        DESTINATION ${_vantrel_doc})
install(FILES ${CMAKE_SOURCE_DIR}/deploy/vantrel-server.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/vantrel.sysusers
        DESTINATION ${VANTREL_SYSUSERSDIR} RENAME vantrel.conf)

# The units, with the default paths replaced by those under the install-time
# prefix. Runs inside the install script, where CMAKE_INSTALL_PREFIX is final.
file(GLOB _vantrel_units RELATIVE ${CMAKE_SOURCE_DIR}/deploy CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/deploy/*.service ${CMAKE_SOURCE_DIR}/deploy/*.timer)
install(CODE "
  foreach(pair \"BIN;${CMAKE_INSTALL_BINDIR}\" \"DATA;${_vantrel_data}\" \"DOC;${_vantrel_doc}\"
               \"UNIT;${VANTREL_SYSTEMD_UNITDIR}\")
    list(GET pair 0 name)
    list(GET pair 1 dir)
    if(IS_ABSOLUTE \"\${dir}\")
      set(_\${name} \"\${dir}\")
    else()
      set(_\${name} \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
  endforeach()
  foreach(unit ${_vantrel_units})
    file(READ \"${CMAKE_SOURCE_DIR}/deploy/\${unit}\" text)
    string(REPLACE \"/usr/local/bin/vantrel-server\" \"\${_BIN}/vantrel-server\" text \"\${text}\")
    string(REPLACE \"/usr/local/share/doc/vantrel\" \"\${_DOC}\" text \"\${text}\")
    string(REPLACE \"/usr/local/share/vantrel\" \"\${_DATA}\" text \"\${text}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/deploy/\${unit}\" \"\${text}\")
    file(INSTALL DESTINATION \"\${_UNIT}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"${CMAKE_BINARY_DIR}/deploy/\${unit}\")
  endforeach()
")
