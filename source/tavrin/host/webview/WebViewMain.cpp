// tavrin-web-view: the browser program behind the editor's web pages. It shows one WebKit view in
// a GTK plug, whose X window the editor embeds (XEmbed), and talks to the editor over the socket
// on descriptor 3 (the messages of WebViewMessages.h). Every navigation of the page waits for the
// editor's decision: one the editor asked for before its request goes out; one the page starts
// (a link, a script) once its answer shows it is the page's own document and not a frame inside it
// (WebKit tells frames apart only then), so the frames of a page never reach the editor as pages.
// The page text is read with a script in a world of its own, so the page's scripts cannot change
// the answer. The program leaves when the editor closes the socket.
//
// The only file of the project that includes GTK and WebKit.

#include "../WebViewMessages.h"
#include "platform/PlugWrap/JUCE/ScriptAddress.h"
#include "platform/os/SocketSend.h"

#include <glib-unix.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <sys/socket.h>

namespace
{
    constexpr int kSocket = 3;
    constexpr const char* kPageTextScript = "document.body ? document.body.innerText : ''";
    constexpr const char* kPageTextWorld = "tavrin-page-text";

    struct tDecision
    {
        WebKitPolicyDecision* fDecision = nullptr;
        std::string fUrl;
        bool fResponse = false;  // the answer of a navigation the page started
    };

    struct tView
    {
        WebKitWebView* fView = nullptr;
        QVR::WebView::cMessageReader fReader;
        std::map<uint64_t, tDecision> fDecisions;
        uint64_t fNextDecision = 1;
        // A page the editor asked for that has not begun to load yet (WebKit's own loading state
        // covers it from the start of the load on), and its address.
        bool fRequested = false;
        std::string fRequestedUrl;
        // The address of the editor's own request, allowed: its answer is not asked about again.
        std::string fAllowedUrl;
        // A load the editor refused at its answer ends without a page: its end is not reported.
        bool fRefusedLoad = false;
    };

    struct tPageTextRequest
    {
        std::string fId;
    };

    void leave()
    {
        if (gtk_main_level() > 0)
            gtk_main_quit();
    }

    void send(const QVR::WebView::cMessage& iMessage)
    {
        if (!QVR::OS::sendAll(kSocket, QVR::WebView::encodeMessage(iMessage)))
            leave();
    }

    bool isLoading(const tView& iView)
    {
        return iView.fRequested || webkit_web_view_is_loading(iView.fView);
    }

    void onPageTextEvaluated(GObject* iView, GAsyncResult* iResult, gpointer iRequest)
    {
        auto* request = static_cast<tPageTextRequest*>(iRequest);
        std::string text;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(iView), iResult, &error);
        if (value != nullptr)
        {
            if (jsc_value_is_string(value))
            {
                gchar* utf8 = jsc_value_to_string(value);
                text = utf8 != nullptr ? utf8 : "";
                g_free(utf8);
            }
            g_object_unref(value);
        }
        if (error != nullptr)
            g_error_free(error);
        send({"pageText", request->fId, text});
        delete request;
    }

    void answerPageText(tView& ioView, const std::string& iId)
    {
        if (ioView.fView == nullptr || isLoading(ioView))
        {
            send({"pageText", iId, std::string()});
            return;
        }
        webkit_web_view_evaluate_javascript(ioView.fView, kPageTextScript, -1, kPageTextWorld, nullptr, nullptr,
                                            &onPageTextEvaluated, new tPageTextRequest{iId});
    }

    void applyDecision(tView& ioView, const std::string& iId, bool iAllow)
    {
        auto found = ioView.fDecisions.find(std::strtoull(iId.c_str(), nullptr, 10));
        if (found == ioView.fDecisions.end())
            return;
        const tDecision decision = found->second;
        ioView.fDecisions.erase(found);
        if (iAllow && !decision.fResponse)
            ioView.fAllowedUrl = decision.fUrl;
        if (!iAllow)
        {
            if (decision.fResponse)
                ioView.fRefusedLoad = true;
            webkit_policy_decision_ignore(decision.fDecision);
        }
        else if (decision.fResponse &&
                 !webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision.fDecision)))
            webkit_policy_decision_download(decision.fDecision);  // what WebKit does with what it cannot show
        else
            webkit_policy_decision_use(decision.fDecision);
        g_object_unref(decision.fDecision);
        // The editor's request: allowed, the load is WebKit's to report from here on; refused,
        // nothing loads.
        if (!decision.fResponse)
            ioView.fRequested = false;
    }

    void handle(tView& ioView, const QVR::WebView::cMessage& iMessage)
    {
        if (iMessage.empty() || ioView.fView == nullptr)
            return;
        const std::string kind(iMessage[0]);
        if (kind == "goToURL" && iMessage.size() == 2)
        {
            const std::string url(iMessage[1]);
            // The editor refuses these already; the page shown must never run one.
            if (PlugWrap::isScriptAddress(url))
            {
                std::fprintf(stderr, "tavrin-web-view: %s\n", PlugWrap::scriptAddressRefusal(url).c_str());
                return;
            }
            ioView.fRequested = true;
            ioView.fRequestedUrl = url;
            webkit_web_view_load_uri(ioView.fView, url.c_str());
        }
        else if (kind == "decision" && iMessage.size() == 3)
            applyDecision(ioView, std::string(iMessage[1]), iMessage[2] == "1");
        else if (kind == "pageText" && iMessage.size() == 2)
            answerPageText(ioView, std::string(iMessage[1]));
        else
            std::fprintf(stderr, "tavrin-web-view: unknown message '%s'\n", kind.c_str());
    }

    gboolean onSocketReadable(gint iSocket, GIOCondition, gpointer iView)
    {
        auto& view = *static_cast<tView*>(iView);
        char buffer[64 * 1024];
        for (;;)
        {
            const ssize_t count = ::recv(iSocket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0)
            {
                view.fReader.add(buffer, static_cast<size_t>(count));
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            // The editor closed its end (or the socket failed): the page goes with it.
            leave();
            return G_SOURCE_REMOVE;
        }
        QVR::WebView::cMessage message;
        while (view.fReader.next(message))
            handle(view, message);
        if (view.fReader.isBroken())
        {
            std::fprintf(stderr, "tavrin-web-view: malformed message from the editor\n");
            leave();
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* iDecision, WebKitPolicyDecisionType iType,
                            gpointer iView)
    {
        auto& view = *static_cast<tView*>(iView);
        switch (iType)
        {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            {
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(iDecision));
                const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                const std::string url = uri != nullptr ? uri : "";
                // WebKit does not say here whether the page or a frame in it navigates: only the
                // editor's own request is surely the page. The others are asked about at their answer.
                if (!view.fRequested || url != view.fRequestedUrl)
                {
                    webkit_policy_decision_use(iDecision);
                    return TRUE;
                }
                const uint64_t id = view.fNextDecision++;
                view.fDecisions[id] = {WEBKIT_POLICY_DECISION(g_object_ref(iDecision)), url, false};
                send({"pageAboutToLoad", std::to_string(id), url});
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            {
                auto* response = WEBKIT_RESPONSE_POLICY_DECISION(iDecision);
                if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
                    return FALSE;
                const gchar* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
                const std::string url = uri != nullptr ? uri : "";
                const bool allowedAlready = url == view.fAllowedUrl;
                view.fAllowedUrl.clear();
                if (allowedAlready)
                    return FALSE;
                const uint64_t id = view.fNextDecision++;
                view.fDecisions[id] = {WEBKIT_POLICY_DECISION(g_object_ref(iDecision)), url, true};
                send({"pageAboutToLoad", std::to_string(id), url});
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                // Pages never open windows of their own.
                webkit_policy_decision_ignore(iDecision);
                return TRUE;
            default:
                return FALSE;
        }
    }

    void onLoadChanged(WebKitWebView* iWebView, WebKitLoadEvent iEvent, gpointer iView)
    {
        auto& view = *static_cast<tView*>(iView);
        if (iEvent == WEBKIT_LOAD_STARTED)
            view.fRequested = false;
        else if (iEvent == WEBKIT_LOAD_FINISHED)
        {
            view.fRequested = false;
            if (view.fRefusedLoad)
            {
                view.fRefusedLoad = false;
                return;
            }
            const gchar* uri = webkit_web_view_get_uri(iWebView);
            send({"pageFinishedLoading", uri != nullptr ? uri : ""});
        }
    }

    void onPlugDestroyed(GtkWidget*, gpointer iView)
    {
        static_cast<tView*>(iView)->fView = nullptr;
        leave();
    }
}

int main(int, char**)
{
    // WebKit cannot draw into an X11 window from another display backend.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr))
    {
        std::fprintf(stderr, "tavrin-web-view: cannot open the display\n");
        return 2;
    }

    tView view;
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* webView = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    view.fView = WEBKIT_WEB_VIEW(webView);

    GtkWidget* plug = gtk_plug_new(0);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scroller), webView);
    gtk_container_add(GTK_CONTAINER(plug), scroller);
    g_signal_connect(webView, "decide-policy", G_CALLBACK(onDecidePolicy), &view);
    g_signal_connect(webView, "load-changed", G_CALLBACK(onLoadChanged), &view);
    g_signal_connect(plug, "destroy", G_CALLBACK(onPlugDestroyed), &view);
    gtk_widget_show_all(plug);

    send({"window", std::to_string(static_cast<unsigned long>(gtk_plug_get_id(GTK_PLUG(plug))))});
    g_unix_fd_add(kSocket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &onSocketReadable, &view);
    gtk_main();

    for (auto& entry : view.fDecisions)
        g_object_unref(entry.second.fDecision);
    return 0;
}
