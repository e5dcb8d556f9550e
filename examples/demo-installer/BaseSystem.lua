-- Shared by every Lua state of the demo: the error handler the engine names "luaErrorFunc".
function luaErrorFunc(iError)
  local text = tostring(iError)
  if debug and debug.traceback then
    return debug.traceback(text, 2)
  end
  return text
end
