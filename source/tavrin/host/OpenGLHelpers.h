#pragma once
// Owning wrappers around the GL objects of the editor's renderer. This header names no GL type, so
// JUCE's OpenGL headers and GLEW never meet in one translation unit; everything but cRectRegion
// needs a current OpenGL 3.2 core context.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Makes GLEW's entry points usable in the current context; throws "Failed to initialize GLEW".
void initialiseGLEW();
// Throws for the first pending GL error ("OpenGL error: GL_INVALID_ENUM" and so on).
void checkGLError();
// Live GL objects made by this layer and the renderer.
int64_t getGLObjectCount();
void countGLObjectCreated(const char* iKind);
void countGLObjectDestroyed(const char* iKind);

class ShaderCompileError : public std::exception
{
public:
    explicit ShaderCompileError(std::string iLog) : fLog(std::move(iLog)) {}
    const char* what() const noexcept override { return fLog.c_str(); }

private:
    std::string fLog;
};

class ShaderLinkError : public std::exception
{
public:
    explicit ShaderLinkError(std::string iLog) : fLog(std::move(iLog)) {}
    const char* what() const noexcept override { return fLog.c_str(); }

private:
    std::string fLog;
};

// CPU side of a mesh of textured quads: 3 floats per position, 2 per texture coordinate, 32-bit
// indices so that a region of any size stays addressable.
struct cMeshArrays
{
    std::vector<float> fPositions;
    std::vector<float> fTexCoords;
    std::vector<uint32_t> fIndices;
    bool fDirty = true;
    uint32_t vertexCount() const { return static_cast<uint32_t>(fPositions.size() / 3); }
};

struct cRegionRect
{
    float fLeft = 0.0f;
    float fTop = 0.0f;
    float fRight = 0.0f;
    float fBottom = 0.0f;
};

// Non-overlapping rectangles: an added rectangle contributes only the cells not yet covered.
class cRectRegion
{
public:
    void addRect(const cRegionRect& iRect);
    void subtractRect(const cRegionRect& iRect);
    // One quad per rectangle, texture coordinates divided by the texture size.
    void appendToMesh(cMeshArrays& ioMesh, int32_t iTextureWidth, int32_t iTextureHeight) const;
    void clear() { fRects.clear(); }
    const std::vector<cRegionRect>& rects() const { return fRects; }

private:
    std::vector<cRegionRect> fRects;
};

class BufferObject
{
public:
    BufferObject();
    ~BufferObject();
    BufferObject(const BufferObject&) = delete;
    BufferObject& operator=(const BufferObject&) = delete;
    uint32_t name() const { return fName; }

private:
    uint32_t fName = 0;
};

class VertexArrayObject
{
public:
    VertexArrayObject();
    ~VertexArrayObject();
    VertexArrayObject(const VertexArrayObject&) = delete;
    VertexArrayObject& operator=(const VertexArrayObject&) = delete;

    void clear();
    void setDynamic(bool iDynamic) { fDynamic = iDynamic; }
    // Uploads when dirty (buffers grow, never shrink), then draws indexed triangles.
    void draw();
    cMeshArrays& arrays() { return fArrays; }

private:
    uint32_t fName = 0;
    BufferObject fPositionBuffer;
    BufferObject fTexCoordBuffer;
    BufferObject fIndexBuffer;
    size_t fPositionBytes = 0;
    size_t fTexCoordBytes = 0;
    size_t fIndexBytes = 0;
    bool fDynamic = true;
    cMeshArrays fArrays;
};

// Sources come from the app domain (flat) by name, else the built-in GLSL 330 pair.
class ShaderProgram
{
public:
    ShaderProgram(const std::string& iVertexShaderName, const std::string& iFragmentShaderName);
    // For tests and fixed programs: compiles the given sources.
    static ShaderProgram fromSources(const std::string& iVertexSource, const std::string& iFragmentSource);
    ShaderProgram(ShaderProgram&& iOther) noexcept;
    ShaderProgram& operator=(ShaderProgram&& iOther) noexcept;
    ShaderProgram(const ShaderProgram&) = delete;
    ShaderProgram& operator=(const ShaderProgram&) = delete;
    ~ShaderProgram();

    void use();
    // iMatrix: 16 floats, column-major.
    void setViewUniforms(const float iResolution[2], const float* iMatrix);
    void bindTexture(const char* iSamplerName, uint32_t iTexture);

    static const char* builtInVertexSource();
    static const char* builtInFragmentSource();

private:
    ShaderProgram() = default;
    void compileAndLink(const std::string& iVertexSource, const std::string& iFragmentSource);

    bool fHasProgram = false;
    uint32_t fProgram = 0;
    std::string fVertexShaderName;
    std::string fFragmentShaderName;
    std::string fVertexSource;
    std::string fFragmentSource;
};

// The GL state the renderer touches; restore puts it back.
class GLStateSnapshot
{
public:
    void capture();
    void restore() const;

private:
    int32_t fProgram = 0;
    int32_t fActiveTexture = 0;
    int32_t fTexture2D = 0;
    int32_t fVertexArray = 0;
    int32_t fArrayBuffer = 0;
    int32_t fElementArrayBuffer = 0;
    bool fBlend = false;
    bool fScissorTest = false;
    int32_t fUnpackRowLength = 0;
};

// Captures at construction and restores on every way out.
class cScopedGLState
{
public:
    cScopedGLState() { fSnapshot.capture(); }
    ~cScopedGLState() { fSnapshot.restore(); }

private:
    GLStateSnapshot fSnapshot;
};
