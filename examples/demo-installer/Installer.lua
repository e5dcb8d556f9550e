-- Installs, updates, repairs and uninstalls products. Archives download into the temp domain
-- (resumed from the part on disk after a cut connection or a restart), are checked against the
-- catalogue's MD5, unpacked into a staging folder, checked file by file and only then moved over
-- the product folder in "prg"; whatever fails leaves the installed version as it was. Nothing is
-- written for a catalogue entry whose names leave the product's folder.
--
-- Failures are told in the user's words: what happened, then what was kept. The engine's own
-- text, with the wrapper of the procedure call, goes to the log only.
Installer = { operation = nil, message = '', error = '', kept = { error = '', text = '', missing = 0 } }

-- Seconds to wait before each new try of a download whose connection failed: growing, 61 s in
-- all, so that a server that answers again within that time finishes the download from the part
-- on disk. A try that brought new bytes starts the series again.
local kRetryDelays = { 1, 2, 3, 5, 8, 12, 15, 15 }
-- A try that brings no byte for kSilenceLimit ms (from its start, or from its last byte) has lost
-- its connection, whatever the transfer itself would make of the silence; so a frozen server is
-- given up on in ten seconds a try. A silence is told from kSilenceShown ms on, a new try's from
-- its start.
local kSilenceLimit, kSilenceShown = 10000, 2000
local kPending = 'Settings/pending_install.txt'

local function installedPath(iId) return 'Installed/' .. iId .. '.txt' end
local function archivePart(iId, iVersion) return 'downloads/' .. iId .. '-' .. iVersion .. '.zip' end
local function stagingFolder(iId, iVersion) return 'staging/' .. iId .. '-' .. iVersion end
-- The staging folder's whole path, ending in "/".
local function stagingPath(iStaging)
  local ok, path = pcall(cpp.proc, cpp, 'getDomainPath', 'temp')
  if not ok or type(path) ~= 'string' then return nil end
  return (path:sub(-1) == '/' and path or path .. '/') .. iStaging .. '/'
end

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

local function sizeOf(iDomain, iPath)
  if not exists(iDomain, iPath) then return 0 end
  local ok, size = pcall(cpp.getResourceSize, cpp, iDomain, iPath, true)
  return ok and tonumber(size) or 0
end

-- The free bytes of the volume that holds the domain's folder (the nearest folder of its path
-- that exists), or -1 when the system cannot tell.
local function freeSpace(iDomain)
  local ok, path = pcall(cpp.proc, cpp, 'getDomainPath', iDomain)
  path = ok and type(path) == 'string' and path or ''
  while path ~= '' do
    local asked, free = pcall(cpp.proc, cpp, 'getFreeDiskSpace', path)
    if asked and type(free) == 'number' and free >= 0 then return free end
    local parent = path:gsub('/+$', ''):match('^(.*)/[^/]*$')
    if not parent then break end
    path = parent == '' and '/' or parent
  end
  return -1
end

local function bytes(iCount) return Draw.bytes(iCount) end
local downloadKeptText

-- "45 s", "2 min 21 s"
local function duration(iMilliseconds)
  local seconds = math.floor(iMilliseconds / 1000 + 0.5)
  if seconds < 60 then return seconds .. ' s' end
  return math.floor(seconds / 60) .. ' min ' .. (seconds % 60) .. ' s'
end

-- ---- What the window and any watcher see: the published Model values

local kPublished = { 'Installer_Message', 'Installer_Error', 'Installer_Kept', 'Installer_SpaceMissing',
                     'Installer_RetryIn', 'Installer_State' }
for _, name in ipairs(kPublished) do
  cpp:create(name, (name == 'Installer_SpaceMissing' or name == 'Installer_RetryIn') and 0 or '')
end
local published = {}

-- What was kept, as long as the failure it belongs to is the one shown.
local function keptNote()
  return Installer.kept.error == Installer.error and Installer.error ~= '' and Installer.kept or nil
end

-- The server's absence, told until a catalogue read finds it again: what happens meanwhile (an
-- uninstall, a discarded download) is told beside it, never in its place. Nil while it answers.
function Installer.standingProblem()
  return Catalogue.offline and Catalogue.awayText or nil
end

-- The status line's failure: what happened, then what was kept, then the server's absence if that
-- is not what happened.
function Installer.failureText()
  local kept = keptNote()
  local text = Installer.error
  if kept and kept.text ~= '' then text = text .. ' ' .. kept.text end
  local standing = Installer.standingProblem()
  if standing and standing ~= Installer.error then text = text == '' and standing or (text .. ' ' .. standing) end
  return text
end

-- Written when they change, the state last, so that a watcher that sees the state sees the rest.
local function publish()
  local operation = Installer.operation
  local kept = keptNote()
  local values = {
    Installer_Message = Installer.message or '',
    Installer_Error = Installer.error ~= '' and Installer.error or Installer.standingProblem() or '',
    Installer_Kept = kept and kept.text or '',
    Installer_SpaceMissing = kept and kept.missing or 0,
    Installer_RetryIn = operation and operation.phase == 'wait' and operation.retryIn or 0,
    Installer_State = operation and operation.phase or (Installer.error ~= '' and 'failed' or 'idle'),
  }
  for _, name in ipairs(kPublished) do
    if published[name] ~= values[name] then
      published[name] = values[name]
      modelSet(name, values[name])
    end
  end
  -- The status box shows the failure, with the message under it, else the message.
  local failure = Installer.failureText()
  if failure ~= '' then
    logShown(failure)
    logShown(Installer.message, 'status note')
  else
    logShown(Installer.message)
  end
end

-- ---- Installed versions

function Installer.installedVersion(iId)
  if not exists('user', installedPath(iId)) then return nil end
  local text = cpp:getTextResource('user', installedPath(iId), true)
  return tonumber(text:match('version=(%d+)'))
end

-- The name the product had when it was installed, kept beside its version for a row once no
-- catalogue lists it; nil when an older install kept none.
local function namePath(iId) return 'Installed/' .. iId .. '.name' end
function Installer.installedName(iId)
  if not exists('user', namePath(iId)) then return nil end
  local name = cpp:getTextResource('user', namePath(iId), true):match('^[^\n]+')
  return name
end

local function setInstalled(iId, iVersion, iName)
  if iVersion then
    cpp:saveTextResource('user', installedPath(iId), true, 'version=' .. iVersion .. '\n', false)
    if iName then
      local saved, problem = pcall(cpp.saveTextResource, cpp, 'user', namePath(iId), true,
                                   tostring(iName):gsub('[\r\n]', ' ') .. '\n', false)
      if not saved then cpp:trace('the name of ' .. iId .. ' is not kept: ' .. tostring(problem)) end
    end
  else
    remove('user', installedPath(iId))
    remove('user', namePath(iId))
  end
end

function Installer.busy() return Installer.operation ~= nil end

-- iKept says what was kept ("Nothing was installed."); iMissing the bytes of disk space missing.
local function finish(iMessage, iProblem, iKept, iMissing)
  -- An install or update that ends, however, is no longer one for a restart to pick up.
  if Installer.operation and Installer.operation.part then remove('user', kPending) end
  Installer.operation = nil
  Installer.message = iMessage or ''
  Installer.error = iProblem or ''
  Installer.kept = { error = Installer.error, text = iKept or '', missing = iMissing or 0 }
  cpp:trace('installer: ' .. (Installer.error ~= '' and Installer.failureText() or Installer.message))
  publish()
  Draw.repaint()
end

local function fail(iProblem, iKept, iMissing) finish('', iProblem, iKept, iMissing) end

-- The engine's text stays in the log, wrapper and all.
local function logProblem(iWhat, iProblem)
  cpp:traceE('installer: ' .. iWhat .. ': ' .. tostring(iProblem))
end

-- A failure that belongs to normal operation (a lost connection, a server's refusal or error
-- answer, a stall, a disk that takes no more) is one WARNING line in the log, whatever the trace
-- switches. One the engine raised it wrote already, with its cause: only a trace adds the call's
-- own words then.
function Installer.logExpected(iText) cpp:traceAlways('WARNING: ' .. iText) end
local function isExpectedKind(iKind)
  return iKind == 'connection' or iKind == 'refused' or iKind == 'server' or iKind == 'disk' or iKind == 'permission'
end
local function logEngineProblem(iWhat, iProblem, iKind)
  if isExpectedKind(iKind) then
    cpp:trace('installer: ' .. iWhat .. ': ' .. tostring(iProblem))
  else
    logProblem(iWhat, iProblem)
  end
end

-- The engine's own words for a failed call, without the wrapper of the procedure call and the
-- general advice in front of a transfer's error: "write error - disk full?", "... (HTTP 404) ...".
local function causeOf(iProblem)
  local text = tostring(iProblem):gsub("Error found when calling '[^']*': ", '')
  local information = text:find('Error information:', 1, true)
  if information then text = text:sub(information + #'Error information:') end
  text = text:gsub('^%s+', ''):gsub('^download: ', ''):gsub('^install: ', '')
  return text
end

-- The kind the engine gave a failed call ('refused-name', 'case-clash', 'disk-full', 'read-only',
-- 'drive-failed', 'damaged-archive'; the procedures README), or nil. What the installer decides
-- hangs on it, never on the message's words.
local function failureKind(iProblem)
  return type(iProblem) == 'table' and iProblem.kind or nil
end

-- The system's words for a write it refused (a folder the user may not write, a read-only drive).
local kRefusals = { 'Permission denied', 'Read-only file system', 'Operation not permitted' }
local function refusalOf(iCause)
  for _, words in ipairs(kRefusals) do
    if iCause:find(words, 1, true) then return words end
  end
end

-- The first whole path an engine's text names: "[/...]" as the file layers give it, or "/..." quoted.
local function pathIn(iCause) return iCause:match('%[(/[^%]]*)%]') or iCause:match('"(/[^"]*)"') end

-- A refused write in the user's words: the whole path of what cannot be written (iPath, else the
-- one the cause names), and the system's reason.
local function refusalText(iCause, iPath)
  return (iPath or pathIn(iCause) or 'a folder') .. ' cannot be written (' .. (refusalOf(iCause) or 'refused'):lower() .. ')'
end

-- The folder the products go into, as a whole path.
local function productsFolder()
  local ok, path = pcall(cpp.proc, cpp, 'getDomainPath', 'prg')
  return ok and type(path) == 'string' and path ~= '' and path or nil
end

-- Before any row is drawn and without the server: the engine mends the products folder at its
-- first use, so that an install or update a kill cut off leaves the product it was replacing in
-- place and none of its copies.
function Installer.mendProductsFolder()
  productsFolder()
end

-- What kind of failure a cause is: 'disk' (no space, or the file could not be written), 'folder'
-- (the download's file or folder cannot be made), 'permission' (a write the system refused),
-- 'refused' (HTTP 4xx), 'server' (another HTTP error), 'connection' or 'other'; and the HTTP code.
local function kindOf(iCause)
  local plain = function(iPart) return iCause:find(iPart, 1, true) ~= nil end
  if plain('write error') or plain('No space left') or (plain('unpacks to') and plain('bytes free')) then
    return 'disk'
  end
  if plain('could not create file') or plain('could not create output stream') or plain('createFolder()') or
     plain('could not read the part on disk') or plain('could not delete file') then
    return 'folder'
  end
  if refusalOf(iCause) then return 'permission' end
  local code = tonumber(iCause:match('%(HTTP (%d+)%)'))
  if code then return (code >= 400 and code < 500) and 'refused' or 'server', code end
  if plain('connection failed') or plain('did not finish') then return 'connection' end
  return 'other'
end

-- A short reading of a cause for the user: its first clause, without the paths the log has.
local function shortCause(iCause)
  local text = iCause:gsub(' | .*$', ''):gsub('%s+', ' ')
  if #text > 120 then text = text:sub(1, 117) .. '...' end
  return text
end

-- The kind of a failed call as the installer tells it (kindOf) and its HTTP code: the engine's
-- kind wherever it gave one, else what the cause's words say (the transfer's and the server's
-- errors carry none).
local kToldKinds = { ['disk-full'] = 'disk', ['read-only'] = 'permission' }
local function kindOfProblem(iProblem)
  local kind = failureKind(iProblem)
  if kind then return kToldKinds[kind] or 'other' end
  return kindOf(causeOf(iProblem))
end

-- What the drive that receives the files refused, in the user's words, or nil: a name it will not
-- take (exFAT and FAT refuse some letters), or two names it takes for one (it folds case). Names are
-- told as the archive has them, relative to iStaging (the staging folder's whole path).
local function driveRefusal(iProblem, iStaging)
  local kind = failureKind(iProblem)
  if kind ~= 'refused-name' and kind ~= 'case-clash' then return nil end
  local cause = causeOf(iProblem)
  local function relative(iPath)
    if iPath and iStaging and iPath:sub(1, #iStaging) == iStaging then return iPath:sub(#iStaging + 1) end
    return iPath or 'a file'
  end
  local path, why = cause:match('target file: (.-): the drive refuses this name %((.-)%)')
  if path then return 'the drive refuses the name ' .. relative(path) .. ' (' .. why:lower() .. ')' end
  local alias
  path, alias = cause:match("target file: (.-): the drive takes it for (.-), another entry's name")
  if path then return 'the drive takes ' .. relative(path) .. ' and ' .. alias .. ' for one name (it folds case)' end
  why = cause:match('the drive refuses this name: (.-) %[')
  if why then return 'the drive refuses the name ' .. relative(pathIn(cause)) .. ' (' .. why:lower() .. ')' end
  if cause:find('the drive takes the name for one already copied', 1, true) then
    return 'the drive takes ' .. relative(pathIn(cause)) .. ' for a name already there (it folds case)'
  end
  -- Worded otherwise: told in the engine's words, and still the drive's refusal.
  if kind == 'refused-name' then return 'the drive refuses a name (' .. shortCause(cause) .. ')' end
  return 'the drive takes two names for one, it folds case (' .. shortCause(cause) .. ')'
end

-- A failed call of iWhat in a few words for the user; the whole text goes to the log.
function Installer.reason(iWhat, iProblem)
  local cause = causeOf(iProblem)
  local kind, code = kindOfProblem(iProblem)
  logEngineProblem(iWhat .. ' failed', iProblem, kind)
  if kind == 'disk' then return 'the disk is full' end
  if kind == 'permission' then return refusalText(cause) end
  if kind == 'refused' then return 'the server refused it, HTTP ' .. code end
  if kind == 'server' then return 'the server answered with an error, HTTP ' .. code end
  if kind == 'connection' then return 'no answer from the server' end
  return shortCause(cause)
end

-- The refusal of a catalogue entry whose names leave the product's folder, or nil.
local function strayRefusal(iProduct, iEntry)
  local stray = Catalogue.strayName(iProduct, iEntry)
  if stray then
    return 'The catalogue names ' .. stray .. ' for ' .. tostring(iProduct.id) ..
           ', which is outside its product folder.'
  end
end

function Installer.keptText(iId)
  local installed = Installer.installedVersion(iId)
  return installed and ('Version ' .. installed .. ' stays installed.') or 'Nothing was installed.'
end

-- ---- Space on the disk

local function unpackedSize(iEntry)
  local total = 0
  for _, file in ipairs(iEntry.files or {}) do total = total + (tonumber(file.size) or 0) end
  return total
end

-- Bytes of disk space missing for what the operation still has to write: the rest of the archive
-- and its unpacked files in temp (both lie there before the move), the files in "prg" (the same
-- bytes again when it is another disk). 0 when there is room or the system cannot tell.
local function spaceMissing(iOperation)
  local archiveLeft = math.max(0, (tonumber(iOperation.entry.size) or 0) - sizeOf('temp', iOperation.part))
  local unpacked = unpackedSize(iOperation.entry)
  local missing = 0
  local tempFree, productFree = freeSpace('temp'), freeSpace('prg')
  if tempFree >= 0 then missing = math.max(missing, archiveLeft + unpacked - tempFree) end
  if productFree >= 0 then missing = math.max(missing, unpacked - productFree) end
  return missing
end

-- The download of another product or version kept to resume from, which discarding would free.
local function otherKeptParts(iPart)
  local texts = {}
  for _, product in ipairs(Catalogue.products) do
    local part, entry, size = Installer.keptPart(product)
    if part and part ~= iPart then texts[#texts + 1] = product.name .. ' ' .. entry.version .. ' (' .. bytes(size) .. ')' end
  end
  if #texts == 0 then return '' end
  return 'Discarding the kept download of ' .. table.concat(texts, ', ') .. ' frees space. '
end

-- ---- Install and update

local function describe(iOperation) return iOperation.product.name .. ' ' .. iOperation.entry.version end

-- Whether the folder for products takes a new entry: one is written there (the folder made if it
-- is missing) and removed again. The refusal in the user's words, or nil; a failure of another
-- kind is left for the install to meet and tell.
local kWriteCheck = '.qvr-write-check'
local function writeRefusal()
  local ok, problem = pcall(cpp.saveTextResource, cpp, 'prg', kWriteCheck, true, '', false)
  if ok then
    remove('prg', kWriteCheck)
    return nil
  end
  local cause = causeOf(problem)
  if kindOfProblem(problem) ~= 'permission' then return nil end
  Installer.logExpected('installer: the folder for products cannot be written: ' .. cause)
  return refusalText(cause, productsFolder())
end

local function hostOf(iUrl) return (iUrl:match('^%a+://([^/]+)') or iUrl) end

-- Whether the running try waits for the server: a new try until its first byte, any try once it
-- has been silent for a while.
local function waitsForServer(iOperation, iNow)
  return (iOperation.retries > 0 and iOperation.tryBytes == 0) or iNow - iOperation.lastByteAt >= kSilenceShown
end

-- The transfer's own rule for a try that still brings bytes: fewer than the least pace (bytes a
-- second) over its window (seconds) has stalled. Both 0 when the engine has not told them.
local function paceLimits()
  local least, window = modelGetIfMade('DownloadSlowBytesPerSecond'), modelGetIfMade('DownloadSlowSeconds')
  return tonumber(least) or 0, tonumber(window) or 0
end

-- Follows the transfer's pace window as the transfer keeps it: a new one begins once the least pace
-- times the window came in the running one. The seconds until the try is given up on when it stays
-- below the least pace, or nil while it keeps that pace (or is too young to tell). A try's pace is
-- told once it is known: when the two seconds the engine measures it over (measureSpeed) no longer
-- reach back to the try's start, whose first bytes come at once.
local kPaceShown = 2500
local function slowTryLeft(iOperation, iNow)
  local least, window = paceLimits()
  if least <= 0 or window <= 0 then return nil end
  if not iOperation.paceAt or iOperation.tryBytes - iOperation.paceBytes >= least * window then
    iOperation.paceAt, iOperation.paceBytes = iNow, iOperation.tryBytes
  end
  if iNow - iOperation.tryStartAt < kPaceShown or not iOperation.speed or iOperation.speed >= least then return nil end
  return math.max(1, math.ceil((iOperation.paceAt + window * 1000 - iNow) / 1000))
end

-- The status text of a running download, with the bytes in its file on disk as they are now.
local function downloadText(iOperation, iNow)
  local kept = sizeOf('temp', iOperation.part)
  local keptText = kept > 0 and ('; the ' .. bytes(kept) .. ' downloaded are kept.') or '.'
  local host = hostOf(iOperation.url)
  local silent = math.floor((iNow - iOperation.lastByteAt) / 1000)
  if iOperation.retries > 0 and iOperation.tryBytes == 0 then
    return 'Waiting for the server at ' .. host .. ' to answer, ' .. silent .. ' s of ' .. kSilenceLimit / 1000 ..
           ' (try ' .. iOperation.retries .. ' of ' .. #kRetryDelays .. ')' .. keptText
  end
  if waitsForServer(iOperation, iNow) then
    return 'The server at ' .. host .. ' has sent nothing for ' .. silent .. ' s; waiting for it up to ' ..
           kSilenceLimit / 1000 .. ' s' .. keptText
  end
  local left = slowTryLeft(iOperation, iNow)
  if left then
    return 'The server at ' .. host .. ' sends slowly: ' .. Draw.pace(iOperation.speed) ..
           (iOperation.retries >= #kRetryDelays and '; the download stops in ' or '; a new try in ') .. left ..
           ' s unless it speeds up' ..
           (iOperation.retries > 0 and (' (try ' .. iOperation.retries .. ' of ' .. #kRetryDelays .. ')') or '') ..
           keptText
  end
  if iOperation.anew then
    return 'The kept download of ' .. describe(iOperation) .. ' was not the file the catalogue lists, so it was ' ..
           'deleted; downloading it anew: ' .. bytes(kept) .. ' of ' .. bytes(tonumber(iOperation.entry.size) or 0) ..
           ' on disk'
  end
  if iOperation.resumed then
    return 'Resuming the download of ' .. describe(iOperation) .. ': ' .. bytes(kept) .. ' of ' ..
           bytes(tonumber(iOperation.entry.size) or 0) .. ' on disk'
  end
  return 'Downloading ' .. describe(iOperation)
end

-- The pass text of a download while the engine reads its part on disk back, before its request.
local kCheckingPart = 'checking the part on disk'
local function checkingPart()
  return modelGetIfMade('DownloadResource_PassDescription') == kCheckingPart
end

-- A part as long as the archive needs no request: it is checked against the catalogue's MD5 and
-- installed, or (when it is not the archive) downloaded anew.
local function checkWholePart(iOperation)
  iOperation.phase, iOperation.resumed, iOperation.progress = 'check', true, 1
  Installer.message = 'Checking the ' .. bytes(iOperation.keptAtStart) .. ' downloaded of ' .. describe(iOperation)
  iOperation.job = Jobs.start({ proc = 'getResourceHash', async = true, modelPrefix = 'CheckPart_' },
             { 'temp', iOperation.part },
             function(iResults) Installer.downloaded(iOperation, iResults[1]) end,
             function(iProblem)
               logProblem('checking ' .. iOperation.part .. ' failed', iProblem)
               fail('The kept download of ' .. describe(iOperation) .. ' could not be read (' ..
                    shortCause(causeOf(iProblem)) .. ').', downloadKeptText(iOperation))
             end)
end

local function startDownload(iOperation)
  iOperation.attempt = iOperation.attempt + 1
  iOperation.phase = 'download'
  iOperation.keptAtStart = sizeOf('temp', iOperation.part)
  local archiveSize = tonumber(iOperation.entry.size) or 0
  if archiveSize > 0 and iOperation.keptAtStart == archiveSize and not iOperation.anew then
    return checkWholePart(iOperation)
  end
  if archiveSize > 0 and iOperation.keptAtStart > archiveSize then
    -- Longer than the archive: no part of it.
    logProblem('the kept ' .. iOperation.part .. ' is not part of ' .. iOperation.url,
               'it holds ' .. iOperation.keptAtStart .. ' bytes, the archive ' .. archiveSize)
    remove('temp', iOperation.part)
    iOperation.keptAtStart = sizeOf('temp', iOperation.part)
  end
  iOperation.resumed = iOperation.resumed or iOperation.keptAtStart > 0
  iOperation.checking = false
  modelSetIfMade('DownloadResource_PassDescription', '')
  -- The silence of this try is measured from its start, in the bytes the transfer brings.
  pcall(cpp.proc, cpp, 'updateDownloadProgressParams')
  local now = cpp:proc('getMSTime')
  iOperation.lastByteAt, iOperation.tryBytes, iOperation.tryStartAt, iOperation.paceAt = now, 0, now, nil
  iOperation.lastTotal = modelGet('TotalBytesDownloaded') or 0
  -- A try's pace is its own: the wait before it, when nothing came, is no part of it, so the pace
  -- first told (and logged) is the one the status box keeps showing.
  iOperation.speed, iOperation.paceFromTotal = nil, iOperation.lastTotal
  Installer.message = downloadText(iOperation, now)
  iOperation.job = Jobs.start({ proc = 'downloadResource', async = true, modelPrefix = 'DownloadResource_' },
             { 'temp', iOperation.part, iOperation.url, true },
             function(iResults) Installer.downloaded(iOperation, iResults[1]) end,
             function(iProblem) Installer.downloadFailed(iOperation, iProblem) end)
end

function Installer.install(iProduct, iEntry)
  if Installer.busy() then return end
  local refusal = strayRefusal(iProduct, iEntry)
  if refusal then return fail(refusal, 'Nothing was changed.') end
  local operation = {
    kind = Installer.installedVersion(iProduct.id) and 'update' or 'install',
    product = iProduct, entry = iEntry, attempt = 0, retries = 0, progress = 0,
    part = archivePart(iProduct.id, iEntry.version), url = Catalogue.serverUrl() .. iEntry.archive,
  }
  -- A folder for products that cannot be written is told before anything is downloaded.
  local refused = writeRefusal()
  if refused then
    return fail(describe(operation) .. ' cannot be installed: ' .. refused .. '.',
                Installer.keptText(iProduct.id))
  end
  -- The catalogue knows the sizes: a download that cannot fit is not started.
  local missing = spaceMissing(operation)
  if missing > 0 then
    return fail('Not enough disk space: ' .. bytes(missing) .. ' more needed for ' .. describe(operation) .. '.',
                otherKeptParts(operation.part) .. Installer.keptText(iProduct.id), missing)
  end
  Installer.operation = operation
  Installer.error = ''
  -- A restart picks the download up from here.
  cpp:saveTextResource('user', kPending, true, iProduct.id .. ' ' .. iEntry.version .. '\n', false)
  pcall(cpp.proc, cpp, 'resetDownloadProgress')
  startDownload(operation)
  publish()
  Draw.repaint()
end

-- The install that a killed run left behind, if the catalogue still offers it.
function Installer.resumePending()
  -- Unpacked copies a killed run left: an install picked up below unpacks its archive again.
  if not Installer.busy() then remove('temp', 'staging') end
  if not exists('user', kPending) then return end
  local id, version = cpp:getTextResource('user', kPending, true):match('^(%S+) (%d+)')
  local product = id and Catalogue.find(id)
  local entry = product and Catalogue.version(product, tonumber(version))
  if product and product.unlisted then
    -- No catalogue offers it now: its download stays, to be discarded from its row.
    remove('user', kPending)
  elseif entry and not Catalogue.strayName(product, entry) and Installer.installedVersion(id) == entry.version then
    -- Killed after its version was recorded: only its download is left to clear.
    remove('temp', archivePart(id, entry.version))
    remove('user', kPending)
  elseif entry then
    Installer.install(product, entry)
  else
    remove('user', kPending)
  end
end

-- What a failed download leaves: the part kept to resume from, and the installed version.
function downloadKeptText(iOperation)
  local kept = sizeOf('temp', iOperation.part)
  local text = ''
  if kept > 0 then
    text = 'The ' .. bytes(kept) .. ' downloaded so far ' .. (kept == 1 and 'is' or 'are') ..
           ' kept: trying again resumes from there, Discard in its row frees the space. '
  end
  return text .. Installer.keptText(iOperation.product.id)
end

local function retryWait(iOperation)
  iOperation.phase = 'wait'
  iOperation.retryAt = cpp:proc('getMSTime') + kRetryDelays[iOperation.retries] * 1000
  iOperation.retryIn = nil
  Installer.tickWait(iOperation, iOperation.retryAt - kRetryDelays[iOperation.retries] * 1000)
end

-- A lost connection (iBecause says how, in the user's words): the next try is waited for, unless
-- the tries are spent; true when it waits. A try that brought bytes starts the series again, whose
-- start is kept for the time the tries took; one the transfer ended as stalled (a trickle of bytes)
-- does not, so a server that trickles is given up on as a silent one is.
local function waitAfterLoss(iOperation, iBecause, iStalled)
  if not iStalled and
     (sizeOf('temp', iOperation.part) > (iOperation.keptAtStart or 0) or iOperation.tryBytes > 0) then
    iOperation.retries = 0
  end
  local now = cpp:proc('getMSTime')
  if iOperation.retries == 0 then iOperation.lossAt = now end
  iOperation.retries = iOperation.retries + 1
  iOperation.lostBecause = iBecause
  if not kRetryDelays[iOperation.retries] then
    iOperation.triedFor = now - iOperation.lossAt
    return false
  end
  retryWait(iOperation)
  Draw.repaint()
  return true
end

function Installer.downloadFailed(iOperation, iProblem)
  if iOperation.cancelled then return end
  local cause = causeOf(iProblem)
  local kind, code = kindOfProblem(iProblem)
  logEngineProblem('download of ' .. iOperation.url .. ' failed', iProblem, kind)
  -- A full disk, a folder that cannot be written and a refusal do not pass by waiting.
  if kind ~= 'disk' and kind ~= 'folder' and kind ~= 'refused' then
    -- A try the transfer gave up as silent at about the time the installer would have is told alike.
    local silentFor = cpp:proc('getMSTime') - (iOperation.lastByteAt or 0)
    local stalled = cause:find('the download stalled', 1, true) ~= nil
    local because = kind == 'server' and ('the server answers with an error (HTTP ' .. code .. ')') or
                    (stalled and ('the server at ' .. hostOf(iOperation.url) .. ' sends too slowly')) or
                    (silentFor >= kSilenceLimit - 1000 and
                     ('the server at ' .. hostOf(iOperation.url) .. ' sent nothing for ' .. duration(kSilenceLimit))) or
                    ('the server at ' .. hostOf(iOperation.url) .. ' does not answer')
    if waitAfterLoss(iOperation, because, stalled) then return end
  end
  Installer.gaveUp(iOperation, kind, code, cause)
end

-- The download ends for good: the tries are spent, or the failure does not pass by waiting.
function Installer.gaveUp(iOperation, iKind, iCode, iCause)
  local kind, code, cause = iKind, iCode, iCause
  local kept = sizeOf('temp', iOperation.part)
  remove('user', kPending)
  local name, total = describe(iOperation), tonumber(iOperation.entry.size) or 0
  local stoppedAt = ' stopped at ' .. bytes(kept) .. ' of ' .. bytes(total) .. '.'
  if kind == 'disk' then
    local missing = spaceMissing(iOperation)
    if missing > 0 then
      return fail('Not enough disk space: ' .. bytes(missing) .. ' more needed for ' .. name .. '; its download' ..
                  stoppedAt, downloadKeptText(iOperation), missing)
    end
    return fail('The download of ' .. name .. ' could not be written to the disk (it may be full) and' .. stoppedAt,
                downloadKeptText(iOperation))
  elseif kind == 'folder' then
    return fail('The download of ' .. name .. ' cannot be saved in the folder for downloads (' ..
                shortCause(cause) .. ').', downloadKeptText(iOperation))
  elseif kind == 'refused' then
    return fail('The server refused the download of ' .. name .. ' (HTTP ' .. code .. ').',
                downloadKeptText(iOperation))
  end
  local tried = iOperation.triedFor and (', also after trying again ' .. #kRetryDelays .. ' times over ' ..
                                        duration(iOperation.triedFor)) or ''
  fail('The download of ' .. name .. ' stopped at ' .. bytes(kept) .. ' of ' .. bytes(total) .. ': ' ..
       (iOperation.lostBecause or shortCause(cause)) .. tried .. '.', downloadKeptText(iOperation))
end

-- A try that has brought no byte for kSilenceLimit is stopped and counts as a lost connection;
-- until then the status text follows the bytes on disk and the silence.
function Installer.watchSilence(iOperation, iNow)
  -- The part on disk is read back before the request goes out: the server's silence starts after.
  iOperation.checking = checkingPart()
  if iOperation.checking then
    -- Nor does its pace count the check: the try's age begins after it, as the transfer does.
    iOperation.lastByteAt, iOperation.tryStartAt, iOperation.paceAt = iNow, iNow, nil
    iOperation.speed = nil
    Installer.message = 'Checking the ' .. bytes(iOperation.keptAtStart or 0) .. ' already downloaded of ' ..
                        describe(iOperation) .. ' before resuming'
    return
  end
  local total = modelGet('TotalBytesDownloaded') or 0
  if total ~= iOperation.lastTotal then
    iOperation.tryBytes = iOperation.tryBytes + math.max(0, total - iOperation.lastTotal)
    iOperation.lastTotal, iOperation.lastByteAt = total, iNow
  end
  local silent = iNow - iOperation.lastByteAt
  if silent < kSilenceLimit then
    Installer.message = downloadText(iOperation, iNow)
    return
  end
  if iOperation.job then Jobs.cancel(iOperation.job) end
  iOperation.job = nil
  local host = hostOf(iOperation.url)
  Installer.logExpected('installer: download of ' .. iOperation.url .. ' lost: the server sent nothing for ' ..
                        duration(silent))
  if not waitAfterLoss(iOperation, 'the server at ' .. host .. ' sent nothing for ' .. duration(kSilenceLimit)) then
    Installer.gaveUp(iOperation, 'connection', nil, 'no answer')
  end
end

-- ---- Unpacking, moving and removing: jobs that tell their files as they go, so that the window
-- never waits on the disk. Their progress is read from these Model values (files done of all).
local kFilesPrefix = 'InstallFiles_'

-- Starts the job of the operation's phase iPhase (the procedure installResource with iArguments,
-- or removeResource for the phases 'remove' and 'clear'); iText is the status text, the files done
-- told after it.
local function startFileJob(iOperation, iPhase, iText, iArguments, iDone, iFailed)
  iOperation.phase, iOperation.progress, iOperation.speed = iPhase, 0, nil
  iOperation.filesText = iText
  Installer.message = iText
  -- What an earlier job told is no progress of this one.
  modelSetIfMade(kFilesPrefix .. 'ItemDescription', '')
  modelSetIfMade(kFilesPrefix .. 'Progress', 0)
  local removes = iPhase == 'remove' or iPhase == 'clear'
  iOperation.job = Jobs.start({ proc = removes and 'removeResource' or 'installResource', async = true,
                                modelPrefix = kFilesPrefix },
                              iArguments, iDone, iFailed, function() Installer.fileJobStopped(iOperation) end)
  publish()
  Draw.repaint()
end

-- The status text of a running unpack, move or removal: what it does and the files done of all.
local function filesText(iOperation)
  local done = modelGetIfMade(kFilesPrefix .. 'ItemDescription')
  iOperation.progress = tonumber(modelGetIfMade(kFilesPrefix .. 'Progress')) or 0
  local text = iOperation.filesText
  if modelGetIfMade(kFilesPrefix .. 'PassDescription') == 'remove' and iOperation.phase == 'move' then
    text = 'Removing the replaced version of ' .. iOperation.product.name
  end
  if type(done) == 'string' and done ~= '' then text = text .. ': ' .. done end
  if iOperation.stopping then text = 'Cancelling: ' .. text end
  return text
end

-- A cancelled unpack or move has ended; the unpacked copy goes (as a job as well: it may be many
-- files on a slow disk), the checked download stays.
function Installer.fileJobStopped(iOperation)
  local what = iOperation.phase == 'unpack' and 'unpacked' or 'put into its folder'
  local function told()
    finish('The install of ' .. describe(iOperation) .. ' was cancelled while it was ' .. what .. '. Its download ' ..
           'is kept: installing again puts it in place without downloading it. ' ..
           Installer.keptText(iOperation.product.id))
  end
  if not exists('temp', iOperation.staging) then return told() end
  startFileJob(iOperation, 'clear', 'Removing the unpacked copy of ' .. describe(iOperation),
               { 'temp', iOperation.staging, true }, told,
               function(iProblem)
                 cpp:trace('could not remove temp:' .. iOperation.staging .. ': ' .. tostring(iProblem))
                 told()
               end)
end

function Installer.downloaded(iOperation, iDigest)
  if iOperation.cancelled then return end
  local product, entry = iOperation.product, iOperation.entry
  pcall(cpp.proc, cpp, 'updateDownloadProgressParams')
  Installer.measureSpeed(iOperation)
  local name = describe(iOperation)
  if iDigest ~= entry.md5 and iOperation.resumed and not iOperation.anew then
    -- What was kept to resume from is not the archive (or the bytes added to it are not): once,
    -- the download starts again from nothing, and says so.
    remove('temp', iOperation.part)
    logProblem('the kept download ' .. iOperation.part .. ' is not ' .. iOperation.url,
               'its MD5 is ' .. tostring(iDigest) .. ', the catalogue says ' .. tostring(entry.md5))
    iOperation.anew, iOperation.resumed, iOperation.retries = true, false, 0
    startDownload(iOperation)
    publish()
    Draw.repaint()
    return
  end
  if iDigest ~= entry.md5 then
    -- A damaged archive is no part to resume from.
    remove('temp', iOperation.part)
    logProblem('the archive ' .. iOperation.url .. ' is damaged', 'its MD5 is ' .. tostring(iDigest) ..
               ', the catalogue says ' .. tostring(entry.md5))
    return fail('The download of ' .. name .. ' arrived damaged: it is not the file the catalogue lists, so it ' ..
                'was deleted. Installing again downloads it anew.', Installer.keptText(product.id))
  end
  local staging = stagingFolder(product.id, entry.version)
  remove('temp', staging)
  iOperation.staging = staging
  startFileJob(iOperation, 'unpack', 'Unpacking ' .. name, { 'temp', staging, 'temp', iOperation.part, true, false, true },
               function() Installer.unpacked(iOperation) end,
               function(iProblem) Installer.unpackFailed(iOperation, iProblem) end)
end

function Installer.unpackFailed(iOperation, iProblem)
  local product, name, staging = iOperation.product, describe(iOperation), iOperation.staging
  logProblem('unpacking ' .. iOperation.url .. ' failed', iProblem)
  -- What was unpacked before the failure is no use to anything.
  remove('temp', staging)
  local cause = causeOf(iProblem)
  local refused = driveRefusal(iProblem, stagingPath(staging))
  if refused then
    -- The download passed its check: the fault is the drive's, and the download is kept.
    return fail(name .. ' could not be unpacked: ' .. refused .. '.', 'Its download is kept. ' ..
                Installer.keptText(product.id))
  end
  remove('temp', iOperation.part)
  if kindOfProblem(iProblem) == 'disk' then
    return fail('Not enough disk space to unpack ' .. name .. '; its download was deleted.',
                Installer.keptText(product.id))
  end
  fail(name .. ' could not be unpacked (' .. shortCause(cause) .. '); its download was deleted.',
       Installer.keptText(product.id))
end

function Installer.unpacked(iOperation)
  -- A cancel that came as the last file was written is a cancel all the same.
  if iOperation.stopping then return Installer.fileJobStopped(iOperation) end
  local product, entry, name, staging = iOperation.product, iOperation.entry, describe(iOperation), iOperation.staging
  for _, file in ipairs(entry.files) do
    local hash = hashOf('temp', staging .. '/' .. file.path)
    if hash ~= file.md5 then
      remove('temp', staging)
      remove('temp', iOperation.part)
      logProblem('the archive ' .. iOperation.url .. ' holds a damaged ' .. file.path,
                 'its MD5 is ' .. tostring(hash) .. ', the catalogue says ' .. tostring(file.md5))
      return fail('The download of ' .. name .. ' holds a damaged ' .. file.path .. ', so it was deleted.',
                  Installer.keptText(product.id))
    end
  end
  startFileJob(iOperation, 'move', 'Putting ' .. name .. ' into its folder',
               { 'prg', product.id, 'temp', staging, false, false, false },
               function() Installer.moved(iOperation) end,
               function(iProblem) Installer.moveFailed(iOperation, iProblem) end)
end

function Installer.moveFailed(iOperation, iProblem)
  local product, name, staging = iOperation.product, describe(iOperation), iOperation.staging
  remove('temp', staging)
  local cause = causeOf(iProblem)
  local refused = driveRefusal(iProblem, stagingPath(staging))
  if refused then
    logEngineProblem('installing ' .. product.id .. ' failed', iProblem, 'other')
    return fail(name .. ' could not be put into its folder: ' .. refused .. '.',
                'Its download is kept. ' .. Installer.keptText(product.id))
  end
  if failureKind(iProblem) == 'drive-failed' then
    -- Told with the folder whose drive failed, whole, and the system's words for it.
    logEngineProblem('installing ' .. product.id .. ' failed', iProblem, 'other')
    return fail(name .. ' could not be put into its folder: writing to ' ..
                (productsFolder() or 'the folder for products') .. ' failed (' ..
                (iProblem.cause or 'the drive failed') .. ').', Installer.keptText(product.id))
  end
  if kindOfProblem(iProblem) == 'permission' then
    -- The download is whole and checked: it is kept, for an install once the folder can be written.
    logEngineProblem('installing ' .. product.id .. ' failed', iProblem, 'permission')
    return fail(name .. ' could not be put into its folder: ' .. refusalText(cause, productsFolder()) .. '.',
                'Its download is kept. ' .. Installer.keptText(product.id))
  end
  fail(name .. ' could not be put into its folder (' .. Installer.reason('installing ' .. product.id, iProblem) ..
       ').', Installer.keptText(product.id))
end

-- The new version is in its folder (also when a cancel came once it was whole there, too late to
-- keep the old one).
function Installer.moved(iOperation)
  local product, entry, name = iOperation.product, iOperation.entry, describe(iOperation)
  -- Recorded before the download goes: a kill between the two leaves a download to clear at the
  -- next start, never a product whose version is unknown and whose download is gone.
  local recorded, problem = pcall(setInstalled, product.id, entry.version, product.name)
  if not recorded then
    -- Its download stays: installing again puts it in place without a request.
    return fail(name .. ' was put into its folder, but its version could not be recorded (' ..
                Installer.reason('recording ' .. product.id, problem) .. ').',
                'Its download is kept: installing again records it without downloading it again.')
  end
  remove('temp', iOperation.part)
  Sharing.installed(product, entry.version)
  finish(name .. ' is installed.' ..
         (iOperation.stopping and ' The cancel came once its files were in place.' or ''))
end

-- The part of an archive a failed or stopped download kept in the temp domain: its path, its
-- catalogue entry and its size; nil when there is none.
function Installer.keptPart(iProduct)
  if Catalogue.strayName(iProduct, nil) then return nil end
  for _, entry in ipairs(iProduct.versions or {}) do
    if not Catalogue.strayName(iProduct, entry) then
      local part = archivePart(iProduct.id, entry.version)
      local size = sizeOf('temp', part)
      if size > 0 then return part, entry, size end
    end
  end
end

function Installer.discard(iProduct)
  if Installer.busy() then return end
  local part, entry, size = Installer.keptPart(iProduct)
  if not part then return end
  local name = iProduct.name .. ' ' .. entry.version
  remove('temp', part)
  if exists('temp', part) then
    return fail('The kept download of ' .. name .. ' could not be deleted.', 'It stays in the folder for downloads.')
  end
  -- Nothing is left to resume after a restart either.
  if exists('user', kPending) and cpp:getTextResource('user', kPending, true):match('^(%S+)') == iProduct.id then
    remove('user', kPending)
  end
  Catalogue.dropIfGone(iProduct)
  finish('The kept download of ' .. name .. ' was deleted; ' .. bytes(size) .. ' are free again.')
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
  local stays = 'The file in ' .. iOperation.product.name .. ' stays as it was.'
  Installer.message = 'Repairing ' .. file.path
  remove('temp', fetched)
  Jobs.start({ proc = 'downloadResource', async = true, modelPrefix = 'DownloadResource_' },
             { 'temp', fetched, url, false },
             function(iResults)
               if iResults[1] ~= file.md5 then
                 remove('temp', fetched)
                 logProblem('repair of ' .. path .. ' failed', url .. ' sent other content')
                 return fail('The repair of ' .. file.path .. ' stopped: the server sent a file that differs from ' ..
                             'the catalogue.', stays)
               end
               -- Put in place as a job too: the window does not wait on the disk.
               iOperation.job = Jobs.start({ proc = 'installResource', async = true, modelPrefix = kFilesPrefix },
                                           { 'prg', path, 'temp', fetched, false, false, false },
                                           function() repairNext(iOperation) end,
                                           function(iProblem)
                                             remove('temp', fetched)
                                             fail('The repair of ' .. file.path .. ' stopped: the file could not ' ..
                                                  'be replaced (' .. Installer.reason('repair of ' .. path, iProblem) ..
                                                  ').', stays)
                                           end)
             end,
             function(iProblem)
               remove('temp', fetched)
               fail('The repair of ' .. file.path .. ' stopped (' .. Installer.reason('repair of ' .. path, iProblem) ..
                    ').', stays)
             end)
  publish()
  Draw.repaint()
end

function Installer.repair(iProduct)
  if Installer.busy() then return end
  local refusal = strayRefusal(iProduct, nil)
  if refusal then return fail(refusal, 'Nothing was changed.') end
  local version = Installer.installedVersion(iProduct.id)
  local entry = version and Catalogue.version(iProduct, version)
  if not entry then
    return fail(iProduct.name .. ' ' .. tostring(version) .. ' is no longer offered; update it instead.',
                'Version ' .. tostring(version) .. ' stays installed.')
  end
  refusal = strayRefusal(iProduct, entry)
  if refusal then return fail(refusal, 'Nothing was changed.') end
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
  if refusal then return fail(refusal, 'Nothing was changed.') end
  local operation = { kind = 'uninstall', product = iProduct }
  Installer.operation = operation
  Installer.error = ''
  startFileJob(operation, 'remove', 'Uninstalling ' .. iProduct.name, { 'prg', iProduct.id, true },
               function() Installer.uninstalled(operation) end,
               function(iProblem) Installer.uninstallFailed(operation, iProblem) end)
end

function Installer.uninstallFailed(iOperation, iProblem)
  local product = iOperation.product
  local cause = causeOf(iProblem)
  if kindOfProblem(iProblem) == 'permission' then
    Installer.logExpected('installer: uninstalling ' .. product.id .. ' stopped: ' .. cause)
    return fail('Uninstalling ' .. product.name .. ' stopped: ' .. refusalText(cause) .. '.',
                'Some of its files may be left in its folder.')
  end
  fail('Uninstalling ' .. product.name .. ' stopped (' .. Installer.reason('uninstalling ' .. product.id,
       iProblem) .. ').', 'Some of its files may be left in its folder.')
end

-- Its version is forgotten only once its folder is gone.
function Installer.uninstalled(iOperation)
  local product = iOperation.product
  setInstalled(product.id, nil)
  Catalogue.dropIfGone(product)
  if Catalogue.offline then
    return finish(product.name .. ' is uninstalled. Installing it again needs the server; Refresh tries again.')
  end
  finish(product.name .. ' is uninstalled.')
end

-- ---- Tick

-- The countdown to the next try, in whole seconds, as the status line shows it.
function Installer.tickWait(iOperation, iNow)
  local left = math.max(0, math.ceil((iOperation.retryAt - iNow) / 1000))
  if left == iOperation.retryIn then return end
  iOperation.retryIn = left
  local kept = sizeOf('temp', iOperation.part)
  local lost = iOperation.lostBecause:gsub('^%l', string.upper)
  Installer.message = lost .. '. Trying again in ' .. left .. ' s (try ' .. iOperation.retries .. ' of ' ..
                      #kRetryDelays .. ')' .. (kept > 0 and ('; the ' .. bytes(kept) .. ' downloaded are kept.') or '.')
  Draw.repaint()
end

function Installer.tick()
  local operation = Installer.operation
  if operation and operation.phase == 'wait' then
    local now = cpp:proc('getMSTime')
    if now >= operation.retryAt then
      startDownload(operation)
    else
      Installer.tickWait(operation, now)
    end
  end
  if operation and (operation.phase == 'unpack' or operation.phase == 'move' or operation.phase == 'remove' or
                    operation.phase == 'clear') then
    Installer.message = filesText(operation)
  end
  if operation and operation.phase == 'download' then
    pcall(cpp.proc, cpp, 'updateDownloadProgressParams')
    Installer.measureSpeed(operation)
    local now = cpp:proc('getMSTime')
    Installer.watchSilence(operation, now)
    operation.waiting = not operation.checking and waitsForServer(operation, now)
    -- The share of the archive received: the part the try began from and the bytes it brought
    -- (they reach the disk within a second).
    local archiveSize = tonumber(operation.entry.size) or 0
    operation.progress = archiveSize > 0 and
                         math.min(1, ((operation.keptAtStart or 0) + (operation.tryBytes or 0)) / archiveSize) or
                         (modelGet('DownloadResource_ItemProgress') or 0)
  end
  publish()
  return operation ~= nil
end

-- The pace of the try's transfer over its last two seconds, as the engine measures it for its stall
-- line too: known a fifth of a second in, and for a transfer that ended sooner its overall pace. It
-- is read only once the try has brought bytes: until its transfer starts it may be the last try's.
function Installer.measureSpeed(iOperation)
  local pace = modelGet('DownloadRecentBytesPerSecond') or -1
  local total = modelGet('TotalBytesDownloaded') or 0
  if pace >= 0 and total > (iOperation.paceFromTotal or total) then
    iOperation.speed = pace
    modelPublish('DownloadSpeedShown', math.floor(pace + 0.5))
  end
end

-- Whether the running operation can be cancelled now: an install or update while it downloads,
-- waits to try again, is unpacked or is put into its folder (never half done: the installed
-- version stays whole).
function Installer.cancellable()
  local operation = Installer.operation
  return operation ~= nil and operation.part ~= nil and not operation.stopping and
         (operation.phase == 'download' or operation.phase == 'wait' or operation.phase == 'unpack' or
          operation.phase == 'move')
end

-- Stops the download; its part stays on disk to resume from. An unpack or move is asked to stop
-- and is told cancelled once it has ended, its files taken back.
function Installer.cancel()
  if not Installer.cancellable() then return end
  local operation = Installer.operation
  if operation.phase == 'unpack' or operation.phase == 'move' then
    operation.stopping = true
    if operation.job then Jobs.stop(operation.job) end
    Installer.message = filesText(operation)
    publish()
    Draw.repaint()
    return
  end
  operation.cancelled = true
  if operation.job then Jobs.cancel(operation.job) end
  remove('user', kPending)
  local kept = sizeOf('temp', operation.part)
  local text = 'The download of ' .. describe(operation) .. ' was cancelled.'
  if kept > 0 then
    text = text .. ' The ' .. bytes(kept) .. ' downloaded so far ' .. (kept == 1 and 'is' or 'are') ..
           ' kept: installing again resumes from there, Discard in its row frees the space.'
  end
  finish(text .. ' ' .. Installer.keptText(operation.product.id))
end

function Installer.cancelForQuit()
  if Installer.operation then Installer.operation.cancelled = true end
end
