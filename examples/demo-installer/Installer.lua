-- Installs, updates, repairs and uninstalls products. Archives download into the temp domain
-- (resumed from the part on disk after a cut connection or a restart), are checked against the
-- catalogue's MD5, unpacked into a staging folder, checked file by file and only then moved over
-- the product folder in "prg"; whatever fails leaves the installed version as it was. Nothing is
-- written for a catalogue entry whose names leave the product's folder.
Installer = { operation = nil, message = '', error = '' }

local kRetries = 5
local kPending = 'Settings/pending_install.txt'

local function installedPath(iId) return 'Installed/' .. iId .. '.txt' end
local function archivePart(iId, iVersion) return 'downloads/' .. iId .. '-' .. iVersion .. '.zip' end
local function stagingFolder(iId, iVersion) return 'staging/' .. iId .. '-' .. iVersion end

local function exists(iDomain, iPath)
  local ok, found = pcall(cpp.resourceExists, cpp, iDomain, iPath, true)
  return ok and found
end

local function remove(iDomain, iPath)
  if exists(iDomain, iPath) then
    local ok, problem = pcall(cpp.removeResource, cpp, iDomain, iPath, true)
    if not ok then cpp:trace('could not remove ' .. iDomain .. ':' .. iPath .. ': ' .. tostring(problem)) end
  end
end

local function hashOf(iDomain, iPath)
  local ok, hash = pcall(cpp.getResourceHash, cpp, iDomain, iPath, true)
  return ok and hash or nil
end

function Installer.installedVersion(iId)
  if not exists('user', installedPath(iId)) then return nil end
  local text = cpp:getTextResource('user', installedPath(iId), true)
  return tonumber(text:match('version=(%d+)'))
end

local function setInstalled(iId, iVersion)
  if iVersion then
    cpp:saveTextResource('user', installedPath(iId), true, 'version=' .. iVersion .. '\n', false)
  else
    remove('user', installedPath(iId))
  end
end

function Installer.busy() return Installer.operation ~= nil end

local function finish(iMessage, iError)
  Installer.operation = nil
  Installer.message = iMessage or ''
  Installer.error = iError or ''
  cpp:trace('installer: ' .. (iError and iError ~= '' and iError or Installer.message))
  Draw.repaint()
end

local function fail(iText) finish('', iText) end

-- The refusal of a catalogue entry whose names leave the product's folder, or nil.
local function strayRefusal(iProduct, iEntry)
  local stray = Catalogue.strayName(iProduct, iEntry)
  if stray then
    return 'The catalogue names ' .. stray .. ' for ' .. tostring(iProduct.id) ..
           ', which is outside its product folder; nothing was changed.'
  end
end

-- ---- Install and update

local function startDownload(iOperation)
  iOperation.attempt = iOperation.attempt + 1
  iOperation.phase = 'download'
  Jobs.start({ proc = 'downloadResource', async = true, modelPrefix = 'DownloadResource_' },
             { 'temp', iOperation.part, iOperation.url, true },
             function(iResults) Installer.downloaded(iOperation, iResults[1]) end,
             function(iProblem) Installer.downloadFailed(iOperation, iProblem) end)
end

function Installer.install(iProduct, iEntry)
  if Installer.busy() then return end
  local refusal = strayRefusal(iProduct, iEntry)
  if refusal then return fail(refusal) end
  local operation = {
    kind = Installer.installedVersion(iProduct.id) and 'update' or 'install',
    product = iProduct, entry = iEntry, attempt = 0, progress = 0,
    part = archivePart(iProduct.id, iEntry.version), url = Catalogue.serverUrl() .. iEntry.archive,
  }
  Installer.operation = operation
  Installer.error = ''
  Installer.message = 'Downloading ' .. iProduct.name .. ' ' .. iEntry.version
  -- A restart picks the download up from here.
  cpp:saveTextResource('user', kPending, true, iProduct.id .. ' ' .. iEntry.version .. '\n', false)
  pcall(cpp.proc, cpp, 'resetDownloadProgress')
  operation.speedSamples = { { time = cpp:proc('getMSTime'), bytes = 0 } }
  startDownload(operation)
  Draw.repaint()
end

-- The install that a killed run left behind, if the catalogue still offers it.
function Installer.resumePending()
  if not exists('user', kPending) then return end
  local id, version = cpp:getTextResource('user', kPending, true):match('^(%S+) (%d+)')
  local product = id and Catalogue.find(id)
  local entry = product and Catalogue.version(product, tonumber(version))
  if entry then
    Installer.install(product, entry)
    Installer.message = 'Resuming ' .. product.name .. ' ' .. entry.version
  else
    remove('user', kPending)
  end
end

function Installer.downloadFailed(iOperation, iProblem)
  if iOperation.cancelled then return end
  if iOperation.attempt < kRetries then
    Installer.message = 'Connection lost, resuming the download of ' .. iOperation.product.name
    iOperation.phase = 'wait'
    iOperation.retryAt = cpp:proc('getMSTime') + 500
    cpp:trace('download of ' .. iOperation.url .. ' failed (' .. tostring(iProblem) .. '), retrying')
    Draw.repaint()
    return
  end
  remove('user', kPending)
  fail('Download of ' .. iOperation.url .. ' failed: ' .. tostring(iProblem))
end

function Installer.downloaded(iOperation, iDigest)
  local product, entry = iOperation.product, iOperation.entry
  pcall(cpp.proc, cpp, 'updateDownloadProgressParams')
  Installer.measureSpeed(iOperation, true)
  remove('user', kPending)
  if iDigest ~= entry.md5 then
    -- A damaged archive is no part to resume from.
    remove('temp', iOperation.part)
    return fail('The archive ' .. iOperation.url .. ' is damaged: its MD5 is ' .. tostring(iDigest) ..
                ', the catalogue says ' .. entry.md5 .. '. ' .. Installer.keptText(product.id))
  end
  iOperation.phase = 'unpack'
  Installer.message = 'Unpacking ' .. product.name .. ' ' .. entry.version
  iOperation.progress = 1
  Draw.repaint()
  local staging = stagingFolder(product.id, entry.version)
  remove('temp', staging)
  local ok, problem = pcall(cpp.proc, cpp, 'installResource', 'temp', staging, 'temp', iOperation.part, true, false, true)
  if not ok then
    remove('temp', iOperation.part)
    return fail('Unpacking ' .. iOperation.url .. ' failed: ' .. tostring(problem) .. ' ' .. Installer.keptText(product.id))
  end
  for _, file in ipairs(entry.files) do
    local hash = hashOf('temp', staging .. '/' .. file.path)
    if hash ~= file.md5 then
      remove('temp', staging)
      remove('temp', iOperation.part)
      return fail('The archive ' .. iOperation.url .. ' holds a damaged ' .. file.path .. '. ' ..
                  Installer.keptText(product.id))
    end
  end
  ok, problem = pcall(cpp.proc, cpp, 'installResource', 'prg', product.id, 'temp', staging, false, false, false)
  if not ok then
    remove('temp', staging)
    return fail('Installing ' .. product.name .. ' into its folder failed: ' .. tostring(problem) .. ' ' ..
                Installer.keptText(product.id))
  end
  remove('temp', iOperation.part)
  setInstalled(product.id, entry.version)
  Sharing.installed(product, entry.version)
  finish(product.name .. ' ' .. entry.version .. ' is installed.')
end

function Installer.keptText(iId)
  local installed = Installer.installedVersion(iId)
  return installed and ('Version ' .. installed .. ' stays installed.') or 'Nothing was installed.'
end

-- ---- Repair: files whose digest differs from the catalogue's are fetched again one by one, each
-- into the temp domain first and moved into the product folder only once its digest is right.

local function repairNext(iOperation)
  local file = table.remove(iOperation.broken, 1)
  if not file then
    return finish(iOperation.product.name .. ': ' .. iOperation.count .. ' damaged or missing file' ..
                  (iOperation.count == 1 and ' was' or 's were') .. ' fetched again.')
  end
  local path = iOperation.product.id .. '/' .. file.path
  local fetched = 'repairs/' .. path
  local url = Catalogue.serverUrl() .. '/files/' .. iOperation.product.id .. '/' .. iOperation.entry.version .. '/' ..
              file.path:gsub(' ', '%%20')
  Installer.message = 'Repairing ' .. file.path
  remove('temp', fetched)
  Jobs.start({ proc = 'downloadResource', async = true, modelPrefix = 'DownloadResource_' },
             { 'temp', fetched, url, false },
             function(iResults)
               if iResults[1] ~= file.md5 then
                 remove('temp', fetched)
                 return fail('Repair of ' .. path .. ' failed: ' .. url .. ' sent other content.')
               end
               local ok, problem = pcall(cpp.proc, cpp, 'installResource', 'prg', path, 'temp', fetched, false, false,
                                         false)
               if not ok then
                 remove('temp', fetched)
                 return fail('Repair of ' .. path .. ' failed: ' .. tostring(problem))
               end
               repairNext(iOperation)
             end,
             function(iProblem)
               remove('temp', fetched)
               fail('Repair of ' .. path .. ' failed: ' .. tostring(iProblem))
             end)
  Draw.repaint()
end

function Installer.repair(iProduct)
  if Installer.busy() then return end
  local refusal = strayRefusal(iProduct, nil)
  if refusal then return fail(refusal) end
  local version = Installer.installedVersion(iProduct.id)
  local entry = version and Catalogue.version(iProduct, version)
  if not entry then
    return fail(iProduct.name .. ' ' .. tostring(version) .. ' is no longer offered; update it instead.')
  end
  refusal = strayRefusal(iProduct, entry)
  if refusal then return fail(refusal) end
  local broken = {}
  for _, file in ipairs(entry.files) do
    if hashOf('prg', iProduct.id .. '/' .. file.path) ~= file.md5 then broken[#broken + 1] = file end
  end
  if #broken == 0 then return finish(iProduct.name .. ': every file is intact.') end
  Installer.operation = { kind = 'repair', product = iProduct, entry = entry, broken = broken, count = #broken,
                          phase = 'repair', progress = 0, speed = 0 }
  Installer.error = ''
  repairNext(Installer.operation)
end

function Installer.uninstall(iProduct)
  if Installer.busy() then return end
  local refusal = strayRefusal(iProduct, nil)
  if refusal then return fail(refusal) end
  local ok, problem = pcall(cpp.removeResource, cpp, 'prg', iProduct.id, true)
  if not ok then return fail('Uninstalling ' .. iProduct.name .. ' failed: ' .. tostring(problem)) end
  setInstalled(iProduct.id, nil)
  finish(iProduct.name .. ' is uninstalled.')
end

-- ---- Tick

function Installer.tick()
  local operation = Installer.operation
  if not operation then return false end
  if operation.phase == 'wait' and cpp:proc('getMSTime') >= operation.retryAt then
    startDownload(operation)
  end
  if operation.phase == 'download' then
    operation.progress = modelGet('DownloadResource_ItemProgress') or 0
    pcall(cpp.proc, cpp, 'updateDownloadProgressParams')
    Installer.measureSpeed(operation, false)
  end
  return true
end

-- The rate over the last two seconds of the bytes counted since the install began. The engine's own
-- speed is a whole-second average that reads 0 for a download shorter than its first seconds; this
-- one is known a fifth of a second in, and a download that ended sooner gets its overall rate.
local kSpeedWindow, kSpeedFirst = 2000, 200
function Installer.measureSpeed(iOperation, iFinished)
  local now = cpp:proc('getMSTime')
  local total = modelGet('TotalBytesDownloaded') or 0
  local samples = iOperation.speedSamples or {}
  iOperation.speedSamples = samples
  samples[#samples + 1] = { time = now, bytes = total }
  while #samples > 2 and now - samples[2].time >= kSpeedWindow do table.remove(samples, 1) end
  local oldest = samples[1]
  local span = now - oldest.time
  if span >= kSpeedFirst or (iFinished and span > 0 and not iOperation.speed) then
    iOperation.speed = (total - oldest.bytes) * 1000 / span
    modelPublish('DownloadSpeedShown', math.floor(iOperation.speed + 0.5))
  end
end

function Installer.cancelForQuit()
  if Installer.operation then Installer.operation.cancelled = true end
end
