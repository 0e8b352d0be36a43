# Sourced by the scripts of this folder with their arguments SOURCE_DIR
# BUILD_DIR WORK_DIR: sets source_dir, build and work to their absolute
# paths, the work folder made anew.
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$3
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
