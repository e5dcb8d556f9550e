-- The product server: its address, the sign-in kept through the credential procedures, and the
-- catalogue of products with their versions, archives and file digests.
Catalogue = { products = {} }

function modelGet(iName)
  return fastModelGet(cpp:nameToId(iName))
end

function modelSet(iName, iValue)
  fastModelSet(cpp:nameToId(iName), iValue)
end

-- For objects the engine makes only once it needs them (a download's progress values): nil, and
-- nothing set, until they exist. (A read or write of a missing object is a fault the engine logs
-- with its stack.)
function modelGetIfMade(iName)
  local id = cpp:nameToId(iName)
  if id < 0 then return nil end
  return fastModelGet(id)
end

function modelSetIfMade(iName, iValue)
  local id = cpp:nameToId(iName)
  if id >= 0 then fastModelSet(id, iValue) end
end

-- A value of the window's state that others may watch (Params.csv declares it): set in the Model,
-- and each change logged as "published <name>=<value>" for whoever reads the log.
function modelPublish(iName, iValue)
  if modelGet(iName) == iValue then return end
  modelSet(iName, iValue)
  cpp:trace('published ' .. iName .. '=' .. tostring(iValue))
end

-- What the user is shown goes to every log, also the default one, as "screen: <text>": once per
-- place (iPlace: the status box, a row, the notice) and text, so a countdown or an amount whose
-- figures alone change is written when it begins.
local shownShapes = {}
function logShown(iText, iPlace)
  if not iText or iText == '' then return end
  local place = iPlace or 'status'
  local shape = iText:gsub('%d+', '#')
  if shownShapes[place] == shape then return end
  shownShapes[place] = shape
  cpp:traceAlways('screen: ' .. iText)
end

-- "server=<url>" on the command line, else the Model's ProductServerURL (Params.csv).
function Catalogue.serverUrl()
  if not Catalogue.server then
    local ok, arguments = pcall(cpp.proc, cpp, 'getCommandLineArgs')
    if ok and type(arguments) == 'table' then
      for _, argument in pairs(arguments) do
        local url = tostring(argument):gsub('_!QVR!_$', ''):match('^server=(https?://.+)$')
        if url then Catalogue.server = url:gsub('/+$', '') end
      end
    end
    Catalogue.server = Catalogue.server or modelGet('ProductServerURL')
  end
  return Catalogue.server
end

-- The user id and token saved by an earlier sign-in; false when there are none.
function Catalogue.loadSaved()
  local ok, userId, token = pcall(cpp.proc, cpp, 'loadCredentials')
  if ok and type(userId) == 'string' and userId ~= '' and type(token) == 'string' and token ~= '' then
    Catalogue.userId, Catalogue.token = userId, token
    return true
  end
  if not ok then cpp:trace('no saved sign-in: ' .. tostring(userId)) end
  return false
end

function Catalogue.signedIn(iUserId, iUserName, iToken)
  Catalogue.userId, Catalogue.userName, Catalogue.token = iUserId, iUserName, iToken
  local ok, problem = pcall(cpp.proc, cpp, 'saveCredentials', iUserId, iToken, '')
  if not ok then cpp:trace('the sign-in is kept for this run only: ' .. tostring(problem)) end
end

function Catalogue.signOut()
  Catalogue.userId, Catalogue.userName, Catalogue.token = nil, nil, nil
  Catalogue.products = {}
  Catalogue.offline, Catalogue.loaded, Catalogue.awayText = false, false, nil
  pcall(cpp.proc, cpp, 'removeCredentials', '')
end

-- Starts the sign-in request as a job; iDone(userId, userName, token) or iFailed(message, refused):
-- refused when the server answered and would not sign the user in.
function Catalogue.signIn(iUser, iPassword, iDone, iFailed)
  local url = Catalogue.serverUrl() .. '/signin'
  Jobs.start({ proc = 'httpRequest', async = true, modelPrefix = 'SignIn_' },
             { url, 'POST', { user = iUser, password = iPassword }, '', true, 2, 300, 15 },
             function(iResults)
               local code, body = iResults[1], iResults[2] or ''
               if code == 200 then
                 local ok, answer = pcall(Json.decode, body)
                 if ok and type(answer) == 'table' and answer.token then
                   return iDone(tostring(answer.userId), tostring(answer.user or iUser), answer.token)
                 end
                 return iFailed('The server at ' .. url .. ' sent an answer that is no sign-in.')
               end
               local ok, answer = pcall(Json.decode, body)
               local reason = ok and type(answer) == 'table' and answer.error or ('HTTP ' .. tostring(code))
               -- No answer was written as a warning by the request itself.
               if code == 0 then
                 reason = 'no answer from ' .. url
               else
                 Installer.logExpected('sign-in at ' .. url .. ' refused: HTTP ' .. tostring(code) .. ', ' .. tostring(reason))
               end
               iFailed('Sign-in failed: ' .. tostring(reason) .. '.', code ~= 0)
             end, function(iProblem) iFailed('Sign-in failed: ' .. Installer.reason('sign-in', iProblem) .. '.') end)
end

local kKeptCatalogue = 'Settings/catalogue.json'

-- Without the server: the installed products, as the catalogue last read described them. True when
-- there is any; Catalogue.offline then says that the list is not the server's.
function Catalogue.useKept()
  local ok, text = pcall(cpp.getTextResource, cpp, 'user', kKeptCatalogue, true)
  local decoded, answer = false, nil
  if ok then decoded, answer = pcall(Json.decode, text) end
  if not decoded or type(answer) ~= 'table' or type(answer.products) ~= 'table' then return false end
  local installed, known = {}, {}
  for _, product in ipairs(answer.products) do
    if type(product) == 'table' and not Catalogue.strayName(product, nil) and Installer.installedVersion(product.id) then
      installed[#installed + 1] = product
    end
    if type(product) == 'table' then known[tostring(product.id)] = true end
  end
  Catalogue.products = installed
  Catalogue.addUnlisted(known)
  if #Catalogue.products == 0 then return false end
  Catalogue.offline = true
  return true
end

-- The server stopped answering after its catalogue was read in this session: the rows stay as last
-- seen and Catalogue.offline says that the list is no longer the server's. False when none was read.
function Catalogue.loseServer()
  if not Catalogue.loaded or #Catalogue.products == 0 then return false end
  Catalogue.offline = true
  return true
end

-- Starts the catalogue request; iDone() with Catalogue.products filled, iFailed(message, expired).
function Catalogue.refresh(iDone, iFailed)
  local url = Catalogue.serverUrl() .. '/catalogue.json'
  Jobs.start({ proc = 'httpRequest', async = true, modelPrefix = 'Catalogue_' },
             { url, 'GET', {}, Catalogue.token or '', true, 3, 500, 15 },
             function(iResults)
               local code, body = iResults[1], iResults[2] or ''
               if code ~= 200 and code ~= 0 then
                 Installer.logExpected('the catalogue at ' .. url .. ' answered HTTP ' .. tostring(code))
               end
               if code == 401 then return iFailed('Your sign-in is no longer valid; please sign in again.', true) end
               if code ~= 200 then
                 return iFailed('Could not read the catalogue at ' .. url .. ' (' ..
                                (code == 0 and 'no answer' or 'HTTP ' .. tostring(code)) .. ').')
               end
               local ok, answer = pcall(Json.decode, body)
               if not ok or type(answer) ~= 'table' or type(answer.products) ~= 'table' then
                 return iFailed('The catalogue at ' .. url .. ' cannot be read: ' .. tostring(answer))
               end
               -- Kept for a start without the server, when the installed products are listed from it.
               -- What it no longer lists is named from the copy before it.
               Catalogue.products = answer.products
               Catalogue.addUnlisted()
               Catalogue.offline, Catalogue.loaded = false, true
               local saved, problem = pcall(cpp.saveTextResource, cpp, 'user', kKeptCatalogue, true, body, false)
               if not saved then cpp:trace('the catalogue is not kept: ' .. tostring(problem)) end
               iDone()
             end, function(iProblem)
               iFailed('Could not read the catalogue at ' .. url .. ' (' .. Installer.reason('catalogue', iProblem) .. ').')
             end)
end

-- The name the catalogue last read (kept for a start without the server) gives iId, or nil.
function Catalogue.keptName(iId)
  local ok, text = pcall(cpp.getTextResource, cpp, 'user', kKeptCatalogue, true)
  local decoded, answer = false, nil
  if ok then decoded, answer = pcall(Json.decode, text) end
  if not decoded or type(answer) ~= 'table' or type(answer.products) ~= 'table' then return nil end
  for _, product in ipairs(answer.products) do
    if type(product) == 'table' and product.id == iId then return tostring(product.name or iId) end
  end
end

function Catalogue.find(iId)
  for index, product in ipairs(Catalogue.products) do
    if product.id == iId then return product, index end
  end
end

function Catalogue.version(iProduct, iVersion)
  for _, entry in ipairs(iProduct.versions or {}) do
    if entry.version == iVersion then return entry end
  end
end

function Catalogue.latest(iProduct)
  return Catalogue.version(iProduct, iProduct.latest)
end

-- The catalogue comes from a server, so its names are outside input: a product id is one folder
-- name and a file path stays below that folder ("..", ".", empty elements, a leading "/" and "\"
-- could reach another product), and a version is a whole number. The first name that breaks
-- this, or nil; iEntry may be nil.
local function isPlainName(iName)
  return iName ~= '' and iName ~= '.' and iName ~= '..' and not iName:find('[/\\]')
end

function Catalogue.strayName(iProduct, iEntry)
  if type(iProduct.id) ~= 'string' or not isPlainName(iProduct.id) then return tostring(iProduct.id) end
  -- The version is part of the download's file name.
  local version = iEntry and iEntry.version
  if iEntry and (type(version) ~= 'number' or version < 0 or version ~= math.floor(version)) then
    return tostring(version)
  end
  for _, file in ipairs(iEntry and iEntry.files or {}) do
    local path = file.path
    if type(path) ~= 'string' or path == '' or path:find('\\') then return tostring(path) end
    for element in (path .. '/'):gmatch('([^/]*)/') do
      if not isPlainName(element) then return path end
    end
  end
end

-- The files of a domain with the extension, as paths inside it (scanned again each time).
local function listed(iDomain, iExtension)
  local ok, problem = pcall(cpp.getFlatFileList, cpp, iDomain, iExtension, false, true, false)
  if not ok then
    cpp:trace('cannot list ' .. iDomain .. ': ' .. tostring(problem))
    return {}
  end
  return type(_getFlatFileListReturn) == 'table' and _getFlatFileListReturn or {}
end

-- Products the list does not hold that are installed or have a download kept: each gets a row
-- (marked unlisted), named as when it was installed or as the catalogue last read named it, with
-- the versions of its kept downloads, so that it can be uninstalled and its downloads discarded.
-- iKnown (optional) holds ids that a catalogue lists although the list leaves them out.
function Catalogue.addUnlisted(iKnown)
  local found, order = {}, {}
  local function note(iId)
    if not isPlainName(iId) or Catalogue.find(iId) or (iKnown and iKnown[iId]) then return nil end
    if not found[iId] then
      found[iId] = { id = iId, unlisted = true, versions = {} }
      order[#order + 1] = iId
    end
    return found[iId]
  end
  for _, path in ipairs(listed('user', 'txt')) do
    local id = tostring(path):match('^Installed/([^/]+)%.txt$')
    if id and Installer.installedVersion(id) then note(id) end
  end
  for _, path in ipairs(listed('temp', 'zip')) do
    local id, version = tostring(path):match('^downloads/([^/]+)%-(%d+)%.zip$')
    local product = id and note(id)
    if product then product.versions[#product.versions + 1] = { version = tonumber(version) } end
  end
  table.sort(order)
  for _, id in ipairs(order) do
    local product = found[id]
    table.sort(product.versions, function(iA, iB) return iA.version > iB.version end)
    product.name = Installer.installedName(id) or Catalogue.keptName(id) or id
    Catalogue.products[#Catalogue.products + 1] = product
  end
end

-- The row of a product no catalogue offers goes once nothing of it is left (neither installed nor a
-- download kept): it would show nothing and offer no button.
function Catalogue.dropIfGone(iProduct)
  if not iProduct.unlisted or Installer.installedVersion(iProduct.id) or Installer.keptPart(iProduct) then return end
  for index, product in ipairs(Catalogue.products) do
    if product == iProduct then
      table.remove(Catalogue.products, index)
      -- The shorter list may scroll less.
      Screens.scrollTo(Screens.scroll)
      return
    end
  end
end

-- Jobs started with cpp:proc({async = true}) polled from idle(); each ends in one callback.
Jobs = { running = {} }

-- Returns the job, which Jobs.cancel and Jobs.stop take; nil when it could not start. iStopped
-- (optional) is called in place of iDone for a job that Jobs.stop ended before its end.
function Jobs.start(iSpec, iArguments, iDone, iFailed, iStopped)
  local ok, id = pcall(cpp.proc, cpp, iSpec, unpack(iArguments))
  if not ok then
    -- The error as raised: a failure of a kind is a table (its kind beside its message).
    iFailed(id)
    return nil
  end
  local job = { id = id, done = iDone, failed = iFailed, stopped = iStopped }
  Jobs.running[#Jobs.running + 1] = job
  return job
end

-- Stops a running job and forgets it: neither of its callbacks is called.
function Jobs.cancel(iJob)
  for index, job in ipairs(Jobs.running) do
    if job == iJob then
      table.remove(Jobs.running, index)
      local ok, problem = pcall(cpp.proc, cpp, 'runProcHandle', job.id, 'delete')
      if not ok then cpp:trace('stopping a job: ' .. tostring(problem)) end
      return
    end
  end
end

-- Asks a running job to stop and returns at once: the window goes on while the job comes to a
-- point where it may stop; then one of its callbacks is called, as for any end.
function Jobs.stop(iJob)
  local ok, problem = pcall(cpp.proc, cpp, 'runProcHandle', iJob.id, 'askToStop')
  if not ok then cpp:trace('stopping a job: ' .. tostring(problem)) end
end

function Jobs.poll()
  local still = {}
  local finished = {}
  for _, job in ipairs(Jobs.running) do
    local status, problem = cpp:proc('runProcHandle', job.id, 'status')
    if problem or status >= 1 then
      job.status = status
      finished[#finished + 1] = job
    else
      still[#still + 1] = job
    end
  end
  Jobs.running = still
  for _, job in ipairs(finished) do
    local results = { pcall(cpp.proc, cpp, 'runProcHandle', job.id, 'get') }
    pcall(cpp.proc, cpp, 'runProcHandle', job.id, 'delete')
    if results[1] and job.stopped and job.status == 2 then
      job.stopped()
    elseif results[1] then
      table.remove(results, 1)
      job.done(results)
    else
      job.failed(results[2])
    end
  end
  return #Jobs.running > 0
end

function Jobs.busy()
  return #Jobs.running > 0
end
