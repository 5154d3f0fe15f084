# The build step that packs web/bootstrap and the web interface's build
# (<build folder>/web/dist, see WebUI.cmake) into the program.
# Include at directory scope (it enables the assembler language), then call
#   velmor_embed_assets(<library target>)
# to add the generated assembler file and index to that library. The files
# are listed anew on every build (see EmbedGenerate.cmake); a tree without
# the interface's build (VELMOR_WEB_UI off) embeds the placeholder page of web/ui/minimal as dist/.
enable_language(ASM)

set(VELMOR_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/EmbedGenerate.cmake)

function(velmor_embed_assets target)
  set(out_dir ${PROJECT_BINARY_DIR}/generated/assets)
  if(WIN32)
    set(format COFF)
  else()
    set(format ELF)
  endif()
  set(blob ${out_dir}/assets_blob.S)
  set(index ${out_dir}/assets_index.cpp)
  add_custom_target(${target}_embed
    COMMAND ${CMAKE_COMMAND}
            -DOUT_DIR=${out_dir}
            -DBOOTSTRAP_DIR=${PROJECT_SOURCE_DIR}/web/bootstrap
            -DDIST_DIR=${PROJECT_BINARY_DIR}/web/dist
            -DFALLBACK_DIR=${PROJECT_SOURCE_DIR}/web/ui/minimal
            -DOBJECT_FORMAT=${format}
            -P ${VELMOR_EMBED_GENERATOR}
    BYPRODUCTS ${blob} ${index}
    COMMENT "Listing embedded web files"
    VERBATIM)
  target_sources(${target} PRIVATE ${blob} ${index})
  set_source_files_properties(${blob} ${index} PROPERTIES GENERATED TRUE)
  add_dependencies(${target} ${target}_embed)
endfunction()
