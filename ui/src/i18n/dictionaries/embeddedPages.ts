// Texts of the relay's pages shown inside the window (the online studio, the usage records) when
// the window cannot show them.
import type { FeatureTexts } from './featureTexts';

const en = {
  pageInBrowserHint: "This page cannot be shown inside this window. Open it in your browser and sign in there:",
  openPageInBrowser: "Open in browser",
  sitePagePreparing: "Preparing…",
  sitePageRestart: "Restart client",
  sitePageRefresh: "Refresh web version",
  sitePageReloaded: "Reloaded the latest web version",
  sitePageOutsideWindow: "The site's pages are shown only inside the VarnelAI window, and this browser tab is not that window. Open the page on the site and sign in there:",
  studioLoading: "Loading the online studio…",
  studioArea: "Online studio",
  usageLoading: "Loading the usage records…",
  usageArea: "Usage records",
  previewStudioPlaceholder: "Open the online studio in the desktop client.",
  previewUsagePlaceholder: "View the usage records in the desktop client.",
} as const;

export type EmbeddedPagesTextKey = keyof typeof en;

export const embeddedPagesTexts: FeatureTexts<EmbeddedPagesTextKey> = {
  en,
  'zh-CN': {
    pageInBrowserHint: "此处无法在窗口内显示该页面，请在浏览器中打开并登录：",
    openPageInBrowser: "在浏览器中打开",
    sitePagePreparing: "准备中…",
    sitePageRestart: "重启客户端",
    sitePageRefresh: "刷新网页版本",
    sitePageReloaded: "已重新载入网页端最新版本",
    sitePageOutsideWindow: "网站页面只能在 VarnelAI 窗口内显示，而此浏览器标签页不是该窗口。请在网站上打开该页面并在那里登录：",
    studioLoading: "正在载入在线创作…",
    studioArea: "在线创作区域",
    usageLoading: "正在载入使用记录…",
    usageArea: "使用记录区域",
    previewStudioPlaceholder: "请使用桌面客户端打开在线创作。",
    previewUsagePlaceholder: "请使用桌面客户端查看使用记录。",
  },
  'zh-TW': {
    pageInBrowserHint: "此處無法在視窗內顯示該頁面，請在瀏覽器中開啟並登入：",
    openPageInBrowser: "在瀏覽器中開啟",
    sitePagePreparing: "準備中…",
    sitePageRestart: "重新啟動用戶端",
    sitePageRefresh: "重新整理網頁版本",
    sitePageReloaded: "已重新載入網頁端最新版本",
    sitePageOutsideWindow: "網站頁面只能在 VarnelAI 視窗內顯示，而此瀏覽器分頁不是該視窗。請在網站上開啟該頁面並在那裡登入：",
    studioLoading: "正在載入線上創作…",
    studioArea: "線上創作區域",
    usageLoading: "正在載入使用記錄…",
    usageArea: "使用記錄區域",
    previewStudioPlaceholder: "請使用桌面用戶端開啟線上創作。",
    previewUsagePlaceholder: "請使用桌面用戶端查看使用記錄。",
  },
};
