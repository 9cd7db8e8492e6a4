# The MCP server tests and the ask test start the built tamsel-mcp.
foreach(t tst_tamselmcp tst_ask)
  if(TARGET ${t})
    add_dependencies(${t} tamsel-mcp)
  endif()
endforeach()
