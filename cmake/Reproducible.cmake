# Builds of one commit give the same bytes wherever they run: the paths of
# the source and build trees stay out of the objects (__FILE__ in the Boost
# and Beast asserts, the debug information the build ID is computed over).
# The later map wins where the build tree lies inside the source tree.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
