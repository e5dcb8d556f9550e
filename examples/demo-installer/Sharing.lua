-- The web services named by the app domain's "WebServices.txt" (where it names none, the engine
-- sends nothing). After each install the installer's state (the product just installed) goes to the
-- preset upload and a note of the user's installed products to the shared texts under "Shared
-- Presets"; the shared list is read with the catalogue, and every text it lists is kept in the user
-- domain. The analytics collector hears of the session and of each product installed.
Sharing = { started = false, files = {} }

local kSyncName = 'Shared Presets'

local function call(...)
  local ok, problem = pcall(cpp.proc, cpp, ...)
  if not ok then cpp:trace('sharing: ' .. tostring(problem)) end
  return ok
end

-- The list the engine publishes is Lua source, { { [[name]], stamp }, ... }: read as data alone.
local function listedFiles()
  local chunk = loadstring('return ' .. (modelGet('SharedPresetsList') or ''))
  if not chunk then return {} end
  setfenv(chunk, {})
  local ok, list = pcall(chunk)
  local files = {}
  if ok and type(list) == 'table' then
    for _, row in ipairs(list) do
      if type(row) == 'table' and type(row[1]) == 'string' then files[#files + 1] = row[1] end
    end
  end
  return files
end

-- A text is fetched only when the list gives it another stamp than the kept copy's.
local function keepListed()
  Sharing.files = listedFiles()
  for _, file in ipairs(Sharing.files) do call('getTextResourceInCloud', kSyncName, file) end
  if #Sharing.files > 0 then cpp:trace('sharing: shared on the server: ' .. table.concat(Sharing.files, ', ')) end
end

-- With the catalogue: the usage session begins once, the list is read (at most every two minutes).
function Sharing.start()
  if not Sharing.started then
    Sharing.started = true
    call('analyticsInitialize', { userId = tonumber(Catalogue.userId) or 0, screenWidth = 720, screenHeight = 480,
                                  productName = 'QVR Online Installer' })
    call('analyticsGuiStart')
  end
  call('haloshare', kSyncName)
  keepListed()
end

function Sharing.installed(iProduct, iVersion)
  modelSet('SelectedProduct', iProduct.id)
  call('analyticsParameterChanged', 'SelectedProduct', iProduct.id .. ' ' .. iVersion)
  call('savePreset')
  local lines = {}
  for _, product in ipairs(Catalogue.products) do
    local version = Installer.installedVersion(product.id)
    if version then lines[#lines + 1] = product.id .. ',' .. version end
  end
  local user = tostring(Catalogue.userName or Catalogue.userId or 'user'):gsub('[^%w%-_.]', '_')
  -- The save answers with the list after it, the upload above included.
  call('saveTextResourceInCloud', kSyncName, user .. ' installed.csv', 0, table.concat(lines, '\n') .. '\n')
  keepListed()
end

function Sharing.stop()
  if not Sharing.started then return end
  Sharing.started = false
  call('analyticsGuiEnd')
  call('analyticsShutDown')
end
