#pragma once
// The GL resources of the editor: one texture of the GUI buffer's size, a mesh of quads and the
// scaling program. Each paint uploads the dirty rectangles and draws the dirty region; the GPU
// scales the buffer onto the viewport. All calls run with the editor's context current.

#include "OpenGLHelpers.h"
#include "platform/PlugWrap/JUCE/PlugWrapTypes.h"

#include <memory>
#include <vector>

class cEditorOpenGLRenderer
{
public:
    // Throws ShaderCompileError, ShaderLinkError or a GL error; leaves the GL state as it found it.
    cEditorOpenGLRenderer();
    ~cEditorOpenGLRenderer();
    cEditorOpenGLRenderer(const cEditorOpenGLRenderer&) = delete;
    cEditorOpenGLRenderer& operator=(const cEditorOpenGLRenderer&) = delete;

    void allocateTexture(int32_t iWidth, int32_t iHeight);
    // 0xAARRGGBB words, iRowPixels apart.
    void uploadImage(const uint32_t* iPixels, int32_t iRowPixels, int32_t iWidth, int32_t iHeight);
    void renderOnScreen(const std::vector<PlugWrap::PixelRefRect>& iDirtyRects, const cRectRegion& iRegion);

    int32_t getTextureWidth() const { return fTextureWidth; }
    int32_t getTextureHeight() const { return fTextureHeight; }

private:
    uint32_t fTexture = 0;
    VertexArrayObject fMesh;
    std::unique_ptr<ShaderProgram> fProgram;
    int32_t fTextureWidth = 0;
    int32_t fTextureHeight = 0;
};

// Buffer pixel (x, y) to clip space for a w x h texture: top-left to top-left, full size to the viewport.
void makeViewMatrix(int32_t iWidth, int32_t iHeight, float oMatrix[16]);
