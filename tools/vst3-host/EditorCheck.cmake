# The host's "editor" mode opens the editor of the built VST3 bundle on a virtual X
# display, checks pixels of a screen grab and clicks controls with xdotool. It is part
# of kelvora_vst3_host so JUCE is compiled once; it needs Xvfb, ImageMagick and xdotool.
find_package(X11 REQUIRED)
target_sources(kelvora_vst3_host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/EditorCheck.cpp)
target_include_directories(kelvora_vst3_host PRIVATE ${X11_INCLUDE_DIR})
target_link_libraries(kelvora_vst3_host PRIVATE ${X11_LIBRARIES})

if(KELVORA_TESTS)
  add_test(NAME editor_window
    COMMAND xvfb-run -a -s "-screen 0 1280x1024x24"
            $<TARGET_FILE:kelvora_vst3_host> editor ${PROJECT_BINARY_DIR}/bin/Kelvora-Master.vst3)
  set_tests_properties(editor_window PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
endif()
