# Self-tests of the fixture tools (tools/mkfixture, tools/checkfat, tools/checkntfs).
# They need root, /dev/fuse and ntfs-3g and exit 77 (skipped) without them. They do
# not touch the compiled code, so the sanitizer tree leaves them out.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND OR QUILLON_SANITIZE)
  return()
endif()

set(TOOLS_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tools)

add_test(NAME tools.fixture_round_trip_reads_back_every_entry
         COMMAND ${Python3_EXECUTABLE} ${TOOLS_TEST_DIR}/fixture_round_trip_test.py)
add_test(NAME tools.fixture_fragment_and_fill_shape_the_volume
         COMMAND ${Python3_EXECUTABLE} ${TOOLS_TEST_DIR}/fixture_layout_test.py)
set(TOOLS_TESTS tools.fixture_round_trip_reads_back_every_entry
                tools.fixture_fragment_and_fill_shape_the_volume)

foreach(case
    accepts_matching_image
    accepts_partition_at_offset
    accepts_link_left_out_only_when_allowed
    rejects_changed_byte
    rejects_missing_file
    rejects_extra_file
    rejects_fats_that_differ
    rejects_finding_with_exit_0
    rejects_wrong_short_name
    accepts_renamed_entries_only_when_told
    judges_cp936_label_itself
    checks_times_against_the_manifest)
  add_test(NAME tools.checkfat_${case}
           COMMAND ${Python3_EXECUTABLE} ${TOOLS_TEST_DIR}/checkfat_test.py ${case})
  list(APPEND TOOLS_TESTS tools.checkfat_${case})
endforeach()

set_tests_properties(${TOOLS_TESTS} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS tools)
