# The app tests start the real program (no display, second launch).
foreach(t tst_mainwindow)
  if(TARGET ${t} AND TARGET vintrel)
    add_dependencies(${t} vintrel)
  endif()
endforeach()
