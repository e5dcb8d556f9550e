-- The installer's window: reads its modules from the app domain, loads fonts and images and
-- starts the installer. The engine calls draw, idle, keyEvent and closeApp.
GUIPrimitives = {}
GUIPrimitivesN = 0
GUIStringPrimitives = {}
GUIStringPrimitivesN = 0

local function include(iName)
  local text = cpp:getTextResource('app', iName, true)
  local chunk, problem = loadstring(text, '@' .. iName)
  if not chunk then
    error(problem, 0)
  end
  chunk()
end

include('Json.lua')
include('Utf8.lua')
include('Draw.lua')
include('Catalogue.lua')
include('Installer.lua')
include('Sharing.lua')
include('Screens.lua')

Screens.start()
