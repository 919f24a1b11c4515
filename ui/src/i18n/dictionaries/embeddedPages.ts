// Texts of the relay's pages shown inside the window (the online studio, the usage records) when
// the window cannot show them.
import type { FeatureTexts } from './featureTexts';

const en = {
  pageInBrowserHint: "This page cannot be shown inside this window. Open it in your browser and sign in there:",
  openPageInBrowser: "Open in browser",
} as const;

export type EmbeddedPagesTextKey = keyof typeof en;

export const embeddedPagesTexts: FeatureTexts<EmbeddedPagesTextKey> = {
  en,
  'zh-CN': {
    pageInBrowserHint: "此处无法在窗口内显示该页面，请在浏览器中打开并登录：",
    openPageInBrowser: "在浏览器中打开",
  },
  'zh-TW': {
    pageInBrowserHint: "此處無法在視窗內顯示該頁面，請在瀏覽器中開啟並登入：",
    openPageInBrowser: "在瀏覽器中開啟",
  },
};
