#!/bin/sh
# Compiler launcher: runs the compiler with the Fortran sources named relative to
# the folder it runs in. gfortran writes the source's name, as given, into the
# program's run-time messages, and no prefix map reaches those.
#   relative-source.sh COMPILER ARGS...
compiler=$1
shift
for arg do
  shift
  case "$arg" in
    /*.f90 | /*.F90 | /*.f | /*.F) [ -f "$arg" ] && arg=$(realpath --relative-to=. "$arg") ;;
  esac
  set -- "$@" "$arg"
done
exec "$compiler" "$@"
