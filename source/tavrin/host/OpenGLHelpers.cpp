/*
 * Turns sets of rectangles into textured quads and draws them through owning wrappers around
 * OpenGL buffers, vertex arrays and shader programs. cRectRegion keeps its rectangles disjoint and
 * appends them to the cMeshArrays of a VertexArrayObject, whose draw() uploads changed arrays
 * before drawing with whichever program is bound. initialiseGLEW() has to run in the current
 * context before the wrappers, because their GL calls go through entry points that GLEW loads; its
 * header must also precede other GL headers. The wrappers report creation and deletion to one
 * shared object count, and failures surface as exceptions from checkGLError(), shader compilation
 * or linking.
 */
#include <GL/glew.h>

#include "OpenGLHelpers.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <atomic>
#include <cmath>
#include <utility>

namespace
{
    // Stays balanced only if each glGen or glCreate call is paired with countGLObjectCreated() and
    // each delete with countGLObjectDestroyed(). Being atomic, it can be read and changed from
    // several threads without a lock.
    std::atomic<int64_t> gGLObjectCount{0};
    // Pieces no longer than this count as empty. Floats of 1 or more lie at least about 1.2e-7
    // apart, so between such coordinates only pieces of zero or negative length are dropped; the
    // tolerance matters just for smaller values.
    constexpr float kEpsilon = 1e-7f;

    // A stretch of one axis; fInside tells whether the cutting interval covers it.
    struct tInterval
    {
        float fLow;
        float fHigh;
        bool fInside;
    };

    // At most three pieces of iA in ascending order, each marked inside or outside iB.
    int splitInterval(float iLowA, float iHighA, float iLowB, float iHighB, tInterval oPieces[3])
    {
        // An empty or inverted iA yields no pieces, so a rectangle without width or height
        // produces no cells.
        if (iHighA - iLowA <= kEpsilon)
            return 0;
        // With an empty iB, or one that misses iA, the whole of iA is a single outside piece.
        if (iHighB - iLowB <= kEpsilon || iLowA >= iHighB || iLowB > iHighA)
        {
            oPieces[0] = {iLowA, iHighA, false};
            return 1;
        }
        // The parts before, within and after iB, clamped to iA. For iA 0..10 and iB 3..5 they are
        // 0..3 outside, 3..5 inside and 5..10 outside. For iB -2..5 the first part becomes 0..-2,
        // whose negative length makes the loop below drop it.
        tInterval candidates[3] = {{iLowA, std::min(iHighA, iLowB), false},
                                   {std::max(iLowA, iLowB), std::min(iHighA, iHighB), true},
                                   {std::max(iLowA, iHighB), iHighA, false}};
        int count = 0;
        for (const tInterval& piece : candidates)
            if (piece.fHigh - piece.fLow > kEpsilon)
                oPieces[count++] = piece;
        return count;
    }

    // The cells of iRect outside iCut, horizontal pieces outer.
    void appendCellsOutside(const cRegionRect& iRect, const cRegionRect& iCut, std::vector<cRegionRect>& oCells)
    {
        // Splitting both axes gives a grid of at most nine cells, and only a cell inside on both
        // axes is covered by iCut. A 10 by 10 square with a hole at 3..5 on both axes leaves eight
        // cells. A cut that overlaps on one axis alone removes nothing but can still split the
        // rectangle: the same square with a cut at 3..5 across and 20..30 down comes back as three
        // strips of the same total area.
        tInterval horizontal[3], vertical[3];
        const int h = splitInterval(iRect.fLeft, iRect.fRight, iCut.fLeft, iCut.fRight, horizontal);
        const int v = splitInterval(iRect.fTop, iRect.fBottom, iCut.fTop, iCut.fBottom, vertical);
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < v; ++j)
                if (!(horizontal[i].fInside && vertical[j].fInside))
                    oCells.push_back(cRegionRect{horizontal[i].fLow, vertical[j].fLow, horizontal[i].fHigh,
                                                 vertical[j].fHigh});
    }

    // Leaves iBuffer bound to iTarget, so the caller has to unbind it. ioAllocated is the size of
    // the buffer's GL storage and must belong to this buffer alone.
    void uploadBuffer(GLenum iTarget, GLuint iBuffer, const void* iData, size_t iBytes, size_t& ioAllocated,
                      GLenum iUsage)
    {
        glBindBuffer(iTarget, iBuffer);
        // The arrays hold 4-byte floats and indices, so this catches only an empty one. The old
        // contents stay in the buffer, but draw() then asks for zero indices and never reads them.
        if (iBytes < 4)
            return;
        // Storage is reallocated only to grow. One quad needs 48 bytes of positions; going to two
        // quads reallocates to 96, and going back to one overwrites the first 48 and leaves the
        // rest unread. iUsage takes effect only on reallocation.
        if (ioAllocated < iBytes)
        {
            LOG_DEBUG("Increasing OpenGL buffer size to %d", static_cast<int>(iBytes));
            glBufferData(iTarget, static_cast<GLsizeiptr>(iBytes), iData, iUsage);
            ioAllocated = iBytes;
        }
        else
            glBufferSubData(iTarget, 0, static_cast<GLsizeiptr>(iBytes), iData);
    }

    // Returns a compiled shader that the caller must delete, or throws ShaderCompileError with the
    // driver's log after deleting it here.
    GLuint compileStage(GLenum iType, const char* iKind, const std::string& iSource)
    {
        const GLuint shader = glCreateShader(iType);
        countGLObjectCreated(iKind);
        checkGLError();
        const char* text = iSource.c_str();
        glShaderSource(shader, 1, &text, nullptr);
        glCompileShader(shader);
        GLint status = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
        if (status == GL_TRUE)
            return shader;
        GLint length = 0;
        glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        // The reported length includes the terminating zero, and is 0 when there is no log. At
        // least one byte keeps the buffer valid and terminated in that case.
        std::vector<char> logBuffer(static_cast<size_t>(std::max(length, 1)), '\0');
        glGetShaderInfoLog(shader, static_cast<GLsizei>(logBuffer.size()), nullptr, logBuffer.data());
        // No cStage owns the name yet, so it has to be deleted and uncounted before the throw.
        glDeleteShader(shader);
        countGLObjectDestroyed(iKind);
        THROW(ShaderCompileError(std::string(logBuffer.begin(), logBuffer.end())));
    }

    // Deletes a shader stage on every way out.
    struct cStage
    {
        GLuint fName;
        const char* fKind;
        ~cStage()
        {
            if (fName != 0)
            {
                glDeleteShader(fName);
                countGLObjectDestroyed(fKind);
            }
        }
    };

    // Locations 0 and 1 must match the attributes that the VertexArrayObject constructor sets up,
    // and _MVP is the name that setViewUniforms() looks up.
    const char* kBuiltInVertex = R"(#version 330
layout(location = 0) in vec3 inPos;
layout(location = 1) in vec2 inUv;
uniform mat4 _MVP;
out vec2 uv;
void main()
{
    gl_Position = _MVP * vec4(inPos, 1.0);
    uv = inUv;
}
)";

    // The texture holds ARGB words unpacked as RGBA: green, blue and alpha are the buffer's colour.
    const char* kBuiltInFragment = R"(#version 330
in vec2 uv;
uniform sampler2D mainTexture;
out vec4 fragColor;
void main()
{
    vec4 texel = texture(mainTexture, uv);
    fragColor = vec4(texel.gba, 1.0);
}
)";

    // Falls back on iBuiltIn when there are no globals or the named resource does not exist. The
    // choice is made for each stage separately, so a vertex shader from the resources can be
    // linked with the built-in fragment shader; their in and out variables then have to match.
    std::string shaderSource(const std::string& iName, const char* iStage, const char* iBuiltIn)
    {
        std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals();
        if (globals && globals->resourceExists("app", iName.c_str(), true))
        {
            std::string text;
            globals->getTextResource("app", iName.c_str(), true, text);
            return text;
        }
        LOG_DEBUG("%s shader %s not found in resources, falling back on default", iStage, iName.c_str());
        return iBuiltIn;
    }
}

void initialiseGLEW()
{
    // Makes GLEW load entry points even when the driver does not advertise their extensions, which
    // older GLEW releases need in a core profile context.
    glewExperimental = GL_TRUE;
    const GLenum result = glewInit();
    // GLEW asks for the extension string the core profile no longer has; that error is not ours.
    while (glGetError() != GL_NO_ERROR)
    {
    }
    // Tested after the loop above, so the error queue is drained even when initialisation failed
    // and a later checkGLError() does not report a leftover.
    if (result != GLEW_OK)
    {
        LOG_ERROR("glewInit failed: %d", static_cast<int>(result));
        THROW(std::runtime_error("Failed to initialize GLEW"));
    }
}

void checkGLError()
{
    // Reading an error also clears it, so one call handles one error. The exception may surface
    // well after the GL call that caused it, since errors stay pending until someone asks.
    const GLenum error = glGetError();
    switch (error)
    {
        case GL_NO_ERROR: return;
        case GL_INVALID_ENUM: THROW(std::runtime_error("OpenGL error: GL_INVALID_ENUM"));
        case GL_INVALID_VALUE: THROW(std::runtime_error("OpenGL error: GL_INVALID_VALUE"));
        case GL_INVALID_OPERATION: THROW(std::runtime_error("OpenGL error: GL_INVALID_OPERATION"));
        case GL_INVALID_FRAMEBUFFER_OPERATION:
            THROW(std::runtime_error("OpenGL error: GL_INVALID_FRAMEBUFFER_OPERATION"));
        case GL_OUT_OF_MEMORY: THROW(std::runtime_error("OpenGL error: GL_OUT_OF_MEMORY"));
        case GL_STACK_UNDERFLOW: THROW(std::runtime_error("OpenGL error: GL_STACK_UNDERFLOW"));
        case GL_STACK_OVERFLOW: THROW(std::runtime_error("OpenGL error: GL_STACK_OVERFLOW"));
        default:
            LOG_ERROR("OpenGL error: %d", static_cast<int>(error));
            THROW(std::runtime_error("OpenGL error"));
    }
}

int64_t getGLObjectCount() { return gGLObjectCount.load(); }

void countGLObjectCreated(const char* iKind)
{
    const int64_t count = ++gGLObjectCount;
    LOG_DEBUG("OpenGL object %s created, count is %d", iKind, static_cast<int>(count));
}

void countGLObjectDestroyed(const char* iKind)
{
    const int64_t count = --gGLObjectCount;
    LOG_DEBUG("OpenGL object %s destroyed, count is %d", iKind, static_cast<int>(count));
}

// ---- Region

void cRectRegion::addRect(const cRegionRect& iRect)
{
    // Cuts the new rectangle by each stored one in turn, and whatever survives is disjoint from
    // them all. With 0..10 by 0..10 stored, adding 5..15 by 0..10 stores only 10..15 by 0..10.
    // Stored rectangles are never altered here, and pending is inserted only after the loop, so
    // fRects does not change while it is being walked.
    std::vector<cRegionRect> pending{iRect}, next;
    for (const cRegionRect& existing : fRects)
    {
        next.clear();
        for (const cRegionRect& piece : pending)
            appendCellsOutside(piece, existing, next);
        pending.swap(next);
        // Already covered completely, so the region stays as it is.
        if (pending.empty())
            return;
    }
    fRects.insert(fRects.end(), pending.begin(), pending.end());
}

void cRectRegion::subtractRect(const cRegionRect& iRect)
{
    // Cutting disjoint rectangles gives disjoint pieces, so the rule of no overlap holds without
    // another pass. One stored rectangle may turn into as many as eight.
    std::vector<cRegionRect> result;
    for (const cRegionRect& existing : fRects)
        appendCellsOutside(existing, iRect, result);
    fRects.swap(result);
}

void cRectRegion::appendToMesh(cMeshArrays& ioMesh, int32_t iTextureWidth, int32_t iTextureHeight) const
{
    // Set even when the region is empty, so that a mesh cleared beforehand is treated as changed.
    // Existing quads in ioMesh are kept; call VertexArrayObject::clear() first to replace them.
    ioMesh.fDirty = true;
    // Both sizes must be nonzero, as they divide the coordinates below: a right edge at 32 in a
    // texture 64 wide gets 0.5.
    const float w = static_cast<float>(iTextureWidth), h = static_cast<float>(iTextureHeight);
    for (const cRegionRect& rect : fRects)
    {
        // Taken before this quad's vertices go in, so it is the index of its first corner,
        // whatever the mesh already held.
        const uint32_t n = ioMesh.vertexCount();
        const float positions[] = {rect.fLeft,  rect.fTop,    0.0f, rect.fRight, rect.fTop,    0.0f,
                                   rect.fLeft,  rect.fBottom, 0.0f, rect.fRight, rect.fBottom, 0.0f};
        const float coords[] = {rect.fLeft / w,  rect.fTop / h,    rect.fRight / w, rect.fTop / h,
                                rect.fLeft / w,  rect.fBottom / h, rect.fRight / w, rect.fBottom / h};
        // Corners run top left, top right, bottom left, bottom right, and the two triangles share
        // the diagonal from top left to bottom right. The second quad in a mesh has n = 4 and gets
        // 4, 5, 7 and 4, 7, 6.
        const uint32_t indices[] = {n, n + 1, n + 3, n, n + 3, n + 2};
        ioMesh.fPositions.insert(ioMesh.fPositions.end(), std::begin(positions), std::end(positions));
        ioMesh.fTexCoords.insert(ioMesh.fTexCoords.end(), std::begin(coords), std::end(coords));
        ioMesh.fIndices.insert(ioMesh.fIndices.end(), std::begin(indices), std::end(indices));
    }
}

// ---- Buffers and meshes

BufferObject::BufferObject()
{
    GLuint name = 0;
    glGenBuffers(1, &name);
    fName = name;
    countGLObjectCreated("BufferObject");
    checkGLError();
}

BufferObject::~BufferObject()
{
    if (fName == 0)
        return;
    GLuint name = fName;
    glDeleteBuffers(1, &name);
    countGLObjectDestroyed("BufferObject");
}

VertexArrayObject::VertexArrayObject()
{
    GLuint name = 0;
    glGenVertexArrays(1, &name);
    fName = name;
    countGLObjectCreated("VertexArrayObject");
    checkGLError();
    // Puts the caller's vertex array and buffer bindings back when the constructor ends. The
    // buffers used below already exist, since members are constructed before this body runs.
    cScopedGLState state;
    glBindVertexArray(fName);
    glEnableVertexAttribArray(0);
    // glVertexAttribPointer records whichever buffer is bound to GL_ARRAY_BUFFER at that moment,
    // so each bind must come right before its pointer call. Later reallocation keeps the buffer
    // name, so this setup stays valid.
    glBindBuffer(GL_ARRAY_BUFFER, fPositionBuffer.name());
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(1);
    glBindBuffer(GL_ARRAY_BUFFER, fTexCoordBuffer.name());
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
}

VertexArrayObject::~VertexArrayObject()
{
    if (fName == 0)
        return;
    GLuint name = fName;
    glDeleteVertexArrays(1, &name);
    countGLObjectDestroyed("VertexArrayObject");
}

void VertexArrayObject::clear()
{
    fArrays.fPositions.clear();
    fArrays.fTexCoords.clear();
    fArrays.fIndices.clear();
    fArrays.fDirty = true;
}

void VertexArrayObject::draw()
{
    if (fArrays.fDirty)
    {
        const GLenum usage = fDynamic ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW;
        uploadBuffer(GL_ARRAY_BUFFER, fPositionBuffer.name(), fArrays.fPositions.data(),
                     fArrays.fPositions.size() * sizeof(float), fPositionBytes, usage);
        uploadBuffer(GL_ARRAY_BUFFER, fTexCoordBuffer.name(), fArrays.fTexCoords.data(),
                     fArrays.fTexCoords.size() * sizeof(float), fTexCoordBytes, usage);
        uploadBuffer(GL_ELEMENT_ARRAY_BUFFER, fIndexBuffer.name(), fArrays.fIndices.data(),
                     fArrays.fIndices.size() * sizeof(uint32_t), fIndexBytes, usage);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        checkGLError();
        // Cleared only after the error check, so if that throws, the next draw() uploads again.
        fArrays.fDirty = false;
    }
    glBindVertexArray(fName);
    // The element buffer binding belongs to the vertex array, so it is made after binding the
    // array and undone before unbinding it. draw() leaves no vertex array bound; a caller that
    // needs its earlier bindings back has to save them, for instance with cScopedGLState.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, fIndexBuffer.name());
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(fArrays.fIndices.size()), GL_UNSIGNED_INT, nullptr);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
}

// ---- Shaders

ShaderProgram::ShaderProgram(const std::string& iVertexShaderName, const std::string& iFragmentShaderName)
    : fVertexShaderName(iVertexShaderName), fFragmentShaderName(iFragmentShaderName)
{
    fVertexSource = shaderSource(iVertexShaderName, "Vertex", kBuiltInVertex);
    fFragmentSource = shaderSource(iFragmentShaderName, "Fragment", kBuiltInFragment);
    compileAndLink(fVertexSource, fFragmentSource);
}

ShaderProgram ShaderProgram::fromSources(const std::string& iVertexSource, const std::string& iFragmentSource)
{
    ShaderProgram program;
    program.fVertexSource = iVertexSource;
    program.fFragmentSource = iFragmentSource;
    program.compileAndLink(iVertexSource, iFragmentSource);
    return program;
}

// The member defaults leave this object without a program, so the assignment finds nothing to
// delete and simply takes over iOther's.
ShaderProgram::ShaderProgram(ShaderProgram&& iOther) noexcept { *this = std::move(iOther); }

ShaderProgram& ShaderProgram::operator=(ShaderProgram&& iOther) noexcept
{
    if (this == &iOther)
        return *this;
    if (fHasProgram)
    {
        glDeleteProgram(fProgram);
        countGLObjectDestroyed("ShaderProgram");
    }
    // Clearing the source's flag and name stops its destructor from deleting the program that now
    // belongs here. Ownership moves without touching the object count.
    fHasProgram = std::exchange(iOther.fHasProgram, false);
    fProgram = std::exchange(iOther.fProgram, 0u);
    fVertexShaderName = std::move(iOther.fVertexShaderName);
    fFragmentShaderName = std::move(iOther.fFragmentShaderName);
    fVertexSource = std::move(iOther.fVertexSource);
    fFragmentSource = std::move(iOther.fFragmentSource);
    return *this;
}

ShaderProgram::~ShaderProgram()
{
    if (fHasProgram)
    {
        glDeleteProgram(fProgram);
        countGLObjectDestroyed("ShaderProgram");
    }
}

const char* ShaderProgram::builtInVertexSource() { return kBuiltInVertex; }
const char* ShaderProgram::builtInFragmentSource() { return kBuiltInFragment; }

void ShaderProgram::compileAndLink(const std::string& iVertexSource, const std::string& iFragmentSource)
{
    LOG_DEBUG("Compiling vertex shader:\n%s", iVertexSource.c_str());
    // Owned from here on, so a failure in the fragment stage or in linking still deletes the
    // vertex shader while the exception unwinds.
    cStage vertex{compileStage(GL_VERTEX_SHADER, "VertexShader", iVertexSource), "VertexShader"};
    LOG_DEBUG("Compiling fragment shader:\n%s", iFragmentSource.c_str());
    cStage fragment{compileStage(GL_FRAGMENT_SHADER, "FragmentShader", iFragmentSource), "FragmentShader"};
    LOG_DEBUG("Shader stage compilation successful");
    const GLuint program = glCreateProgram();
    countGLObjectCreated("ShaderProgram");
    checkGLError();
    glAttachShader(program, vertex.fName);
    glAttachShader(program, fragment.fName);
    LOG_DEBUG("Linking shaders into program");
    glLinkProgram(program);
    GLint status = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status != GL_TRUE)
    {
        GLint length = 0;
        glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
        std::vector<char> buffer(static_cast<size_t>(std::max(length, 1)), '\0');
        glGetProgramInfoLog(program, static_cast<GLsizei>(buffer.size()), nullptr, buffer.data());
        std::string infoLog(buffer.begin(), buffer.end());
        glDeleteProgram(program);
        countGLObjectDestroyed("ShaderProgram");
        THROW(ShaderLinkError(std::move(infoLog)));
    }
    LOG_DEBUG("Shader linking successful");
    // GL only marks a shader for deletion while it is attached to a program. Detaching lets the
    // cStage destructors really free both stages at the end; the linked program no longer needs
    // them.
    glDetachShader(program, vertex.fName);
    glDetachShader(program, fragment.fName);
    const bool hadProgram = fHasProgram;
    const GLuint old = fProgram;
    fProgram = program;
    fHasProgram = true;
    checkGLError();
    if (hadProgram)
    {
        glDeleteProgram(old);
        countGLObjectDestroyed("ShaderProgram");
    }
}

void ShaderProgram::use() { glUseProgram(fProgram); }

// glUniform calls act on the program in use, while the locations come from fProgram, so use() must
// be called first.
void ShaderProgram::setViewUniforms(const float iResolution[2], const float* iMatrix)
{
    const GLint resolution = glGetUniformLocation(fProgram, "_Resolution");
    // The location is -1 when the shader does not declare the uniform or the linker removed it as
    // unused. The built-in pair has no _Resolution, so that upload is skipped there.
    if (resolution != -1)
        glUniform2fv(resolution, 1, iResolution);
    const GLint mvp = glGetUniformLocation(fProgram, "_MVP");
    if (mvp != -1)
        glUniformMatrix4fv(mvp, 1, GL_FALSE, iMatrix);
    checkGLError();
}

void ShaderProgram::bindTexture(const char* iSamplerName, uint32_t iTexture)
{
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, iTexture);
    // The sampler receives the unit's number, 0 for GL_TEXTURE0, not the texture's name. An
    // unknown sampler gives location -1, which GL ignores without an error. As with the view
    // uniforms, this program must already be in use.
    glUniform1i(glGetUniformLocation(fProgram, iSamplerName), 0);
}

// ---- State

void GLStateSnapshot::capture()
{
    GLint value = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &value);
    fProgram = value;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &value);
    fActiveTexture = value;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
    fTexture2D = value;
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &value);
    fVertexArray = value;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &value);
    fArrayBuffer = value;
    glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &value);
    fElementArrayBuffer = value;
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &value);
    fUnpackRowLength = value;
    fBlend = glIsEnabled(GL_BLEND) == GL_TRUE;
    fScissorTest = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
}

void GLStateSnapshot::restore() const
{
    // Has to come before the element buffer, whose binding is stored in the bound vertex array; in
    // the other order the saved buffer would be written into the renderer's array.
    glBindVertexArray(static_cast<GLuint>(fVertexArray));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(fArrayBuffer));
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(fElementArrayBuffer));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(fTexture2D));
    glActiveTexture(static_cast<GLenum>(fActiveTexture));
    glUseProgram(static_cast<GLuint>(fProgram));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, fUnpackRowLength);
    if (fBlend)
        glEnable(GL_BLEND);
    else
        glDisable(GL_BLEND);
    if (fScissorTest)
        glEnable(GL_SCISSOR_TEST);
    else
        glDisable(GL_SCISSOR_TEST);
}
