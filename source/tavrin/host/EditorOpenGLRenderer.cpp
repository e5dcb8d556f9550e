/*
 * Keeps the GUI buffer in one GL texture and draws its changed region as textured quads. After
 * construction the texture has a name but no storage: allocateTexture or uploadImage has to run
 * before renderOnScreen, which only replaces parts of it. Those two also set the texture size from
 * which the quads and the view matrix are computed. glew.h stands first because it has to come
 * before other GL headers.
 */
#include <GL/glew.h>

#include "EditorOpenGLRenderer.h"

#include "platform/common/QVRMicroprofile.h"
#include "platform/common/TraceScope.h"

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cstring>

// The steps apply to a point in reverse order of the calls: divide by the size, double, shift by
// -1, flip y. For 200 x 100, point (50, 25) becomes (0.25, 0.25), (0.5, 0.5), (-0.5, -0.5) and at
// last (-0.5, 0.5). Neither size may be 0.
void makeViewMatrix(int32_t iWidth, int32_t iHeight, float oMatrix[16])
{
    const glm::mat4 flip = glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, -1.0f, 1.0f));
    glm::mat4 view = glm::translate(flip, glm::vec3(-1.0f, -1.0f, 0.0f));
    view = glm::scale(view, glm::vec3(2.0f, 2.0f, 1.0f));
    view = glm::scale(view, glm::vec3(1.0f / static_cast<float>(iWidth), 1.0f / static_cast<float>(iHeight), 1.0f));
    std::memcpy(oMatrix, glm::value_ptr(view), 16 * sizeof(float));
}

namespace
{
    // Deletes the texture when the construction fails after it was made.
    struct cTextureGuard
    {
        // A reference, so that deleting the texture also zeroes the owner's field.
        uint32_t& fTexture;
        bool fKeep = false;
        ~cTextureGuard()
        {
            if (!fKeep && fTexture != 0)
            {
                GLuint name = fTexture;
                glDeleteTextures(1, &name);
                countGLObjectDestroyed("Texture");
                fTexture = 0;
            }
        }
    };

    // The minifying filter GL starts with expects mipmaps; with level 0 alone the texture would be
    // incomplete and could not be sampled.
    void setLinearFilters()
    {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    }
}

cEditorOpenGLRenderer::cEditorOpenGLRenderer()
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    fTexture = texture;
    countGLObjectCreated("Texture");
    // A constructor that throws does not get its destructor run, so the guard has to free the
    // texture until the last step has succeeded.
    cTextureGuard guard{fTexture};
    checkGLError();
    TRACE_SCOPE_DEBUG("JuceWrapOpenGLRenderer::JuceWrapOpenGLRenderer");
    cScopedGLState state;
    fProgram = std::make_unique<ShaderProgram>("vert-scaling.glsl", "frag-scaling.glsl");
    fMesh.setDynamic(true);
    checkGLError();
    guard.fKeep = true;
}

cEditorOpenGLRenderer::~cEditorOpenGLRenderer()
{
    TRACE_SCOPE_DEBUG("JuceWrapOpenGLRenderer::~JuceWrapOpenGLRenderer");
    fProgram.reset();
    if (fTexture != 0)
    {
        GLuint name = fTexture;
        glDeleteTextures(1, &name);
        countGLObjectDestroyed("Texture");
    }
}

void cEditorOpenGLRenderer::allocateTexture(int32_t iWidth, int32_t iHeight)
{
    cScopedGLState state;
    fTextureWidth = iWidth;
    fTextureHeight = iHeight;
    glBindTexture(GL_TEXTURE_2D, fTexture);
    setLinearFilters();
    // A null pointer reserves storage with undefined contents, so an area has to be uploaded
    // before it is drawn.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, iWidth, iHeight, 0, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, nullptr);
    checkGLError();
}

void cEditorOpenGLRenderer::uploadImage(const uint32_t* iPixels, int32_t iRowPixels, int32_t iWidth, int32_t iHeight)
{
    cScopedGLState state;
    fTextureWidth = iWidth;
    fTextureHeight = iHeight;
    glBindTexture(GL_TEXTURE_2D, fTexture);
    setLinearFilters();
    glPixelStorei(GL_UNPACK_ROW_LENGTH, iRowPixels);
    // This format takes the first component from the highest byte: 0xFF102030 arrives as red FF,
    // green 10, blue 20, alpha 30. The fragment shader sees alpha in the red channel and has to
    // put the channels back in order.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, iWidth, iHeight, 0, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, iPixels);
    checkGLError();
}

void cEditorOpenGLRenderer::renderOnScreen(const std::vector<PlugWrap::PixelRefRect>& iDirtyRects,
                                           const cRectRegion& iRegion)
{
    QVRMicroprofile zone("paint", "renderOnScreen");
    cScopedGLState outer;
    {
        QVRMicroprofile uploadZone("paint", "uploadTexture");
        cScopedGLState upload;
        glBindTexture(GL_TEXTURE_2D, fTexture);
        setLinearFilters();
        glPixelStorei(GL_UNPACK_ROW_LENGTH, fTextureWidth);
        for (const PlugWrap::PixelRefRect& rect : iDirtyRects)
        {
            // Rows of the GUI buffer, whatever its stride.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, rect.fRowStrideBytes > 0 ? rect.fRowStrideBytes / 4 : fTextureWidth);
            // fPixels points at the rectangle's own first pixel, while fX and fY say where it goes
            // in the texture.
            glTexSubImage2D(GL_TEXTURE_2D, 0, rect.fX, rect.fY, rect.fWidth, rect.fHeight, GL_RGBA,
                            GL_UNSIGNED_INT_8_8_8_8, rect.fPixels);
        }
        checkGLError();
    }
    fProgram->use();
    fProgram->bindTexture("mainTexture", fTexture);
    fMesh.clear();
    iRegion.appendToMesh(fMesh.arrays(), fTextureWidth, fTextureHeight);
    const float resolution[2] = {static_cast<float>(fTextureWidth), static_cast<float>(fTextureHeight)};
    float matrix[16];
    // Quads and matrix use the same texture size, so the full buffer fills the viewport whatever
    // the window's size.
    makeViewMatrix(fTextureWidth, fTextureHeight, matrix);
    fProgram->setViewUniforms(resolution, matrix);
    {
        QVRMicroprofile drawZone("paint", "drawArrays");
        fMesh.draw();
    }
    checkGLError();
}
