# Bash completion, loaded on demand by bash-completion from this directory
# (a relative path is taken below the install prefix).
set(QUORBIN_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  CACHE STRING "Directory of the bash completion scripts")
install(FILES completion/vorndel DESTINATION ${QUORBIN_BASH_COMPLETION_DIR})
