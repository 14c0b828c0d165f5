# Writes the built-in grammar texts into a C++ source as byte arrays, so that
# the library carries them and the .tolm files stay their only home.
# Run as: cmake -DOUTPUT=<file.cpp> -DINPUTS=<a.tolm;b.tolm> -P embed_grammars.cmake
set(body "// Generated at build time from engine/grammars/*.tolm; edit those files instead.\n")
string(APPEND body "#include \"engine/grammars/embedded_grammars.h\"\n\nnamespace quenvik {\n\nnamespace {\n\n")
set(rows "")
set(index 0)
foreach(input ${INPUTS})
  get_filename_component(name ${input} NAME)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # One line of the generated source per line of the grammar.
  string(REPLACE "'\\x0a'," "'\\x0a',\n    " bytes "${bytes}")
  string(APPEND body "constexpr char kText${index}[] = {\n    ${bytes}'\\0'};\n\n")
  string(APPEND rows "    {\"${name}\", std::string_view(kText${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<EmbeddedGrammar>& embedded_grammars() {\n")
string(APPEND body "  // Never destroyed: a run on another thread may read it while the process exits.\n  static const auto& grammars = *new std::vector<EmbeddedGrammar>{\n${rows}  };\n  return grammars;\n}\n\n")
string(APPEND body "}  // namespace quenvik\n")
# Rewritten only when the text changes, so that a rebuild does not recompile it.
file(WRITE ${OUTPUT}.tmp "${body}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.tmp ${OUTPUT})
file(REMOVE ${OUTPUT}.tmp)
