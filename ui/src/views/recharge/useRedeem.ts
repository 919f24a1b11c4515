// The redeem form of the recharge page and the shop's address (with the account binding the back
// end adds), for the open-in-browser and copy buttons.
import { useCallback, useEffect, useState } from 'react';
import { writeClipboardText } from '../../api/clipboard';
import { failureText } from '../../api/failures';
import { openExternalUrl } from '../../api/shell';
import type { RedeemResult } from '../../api/types';
import { getEmbeddedPurchaseUrl, redeemCode } from '../../api/wrappers';
import { appStore } from '../../app/appStore';
import { purchasePageUrl } from '../../endpoints/endpointsStore';
import { useI18n } from '../../i18n';
import { isPreviewMode } from '../../preview/previewMode';
import { previewRedeemResult } from '../../preview/substitutes';

// The system's own messages of the redeem form, shown as they are in every language.
const redeemTexts = {
  codeRequired: '请输入兑换码。',
  succeeded: '兑换成功，余额已更新。',
  failedPrefix: '兑换失败：',
  linkCopied: '小铺链接已复制。',
  linkCopyFailed: '无法复制小铺链接，请使用浏览器打开。',
} as const;

/** The shop's address for this theme and language; the endpoints' plain address until (or unless) the back end gives one. */
function usePurchaseUrl(theme: string, language: string): string {
  const [purchaseUrl, setPurchaseUrl] = useState(() => purchasePageUrl());
  useEffect(() => {
    if (isPreviewMode()) {
      setPurchaseUrl(purchasePageUrl());
      return;
    }
    let current = true;
    getEmbeddedPurchaseUrl(theme, language).then(
      (url) => {
        if (current && typeof url === 'string' && url !== '') setPurchaseUrl(url);
      },
      () => {
        if (current) setPurchaseUrl(purchasePageUrl());
      },
    );
    return () => {
      current = false;
    };
  }, [theme, language]);
  return purchaseUrl;
}

export function useRedeem() {
  const { language } = useI18n();
  const theme = appStore((state) => state.theme);
  const [code, setCode] = useState('');
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<RedeemResult | null>(null);
  const purchaseUrl = usePurchaseUrl(theme, language);

  const submit = useCallback(async (): Promise<RedeemResult | null> => {
    const store = appStore.getState();
    const trimmed = code.trim();
    if (trimmed === '') {
      const message = redeemTexts.codeRequired;
      setError(message);
      store.pushToast('warning', message);
      return null;
    }
    setLoading(true);
    setError(null);
    setResult(null);
    try {
      const preview = isPreviewMode();
      const answer: RedeemResult = preview ? previewRedeemResult() : await redeemCode(trimmed);
      setResult(answer);
      setCode('');
      if (typeof answer.newBalance === 'number') {
        appStore.getState().patchUser({ balance: answer.newBalance });
      } else if (!preview) {
        // The relay did not say: ask for the user again (a failure leaves the old balance).
        await appStore.getState().refreshSessionUser();
      }
      appStore.getState().pushToast('success', answer.message || redeemTexts.succeeded);
      return answer;
    } catch (failure) {
      const text = failureText(failure);
      setError(text);
      appStore.getState().pushToast('error', redeemTexts.failedPrefix + text);
      return null;
    } finally {
      setLoading(false);
    }
  }, [code]);

  const openPurchasePage = useCallback(async () => {
    try {
      await openExternalUrl(purchaseUrl);
    } catch {
      window.open(purchaseUrl, '_blank', 'noopener,noreferrer');
    }
  }, [purchaseUrl]);

  const copyPurchaseLink = useCallback(async (): Promise<boolean> => {
    try {
      await writeClipboardText(purchaseUrl);
      appStore.getState().pushToast('success', redeemTexts.linkCopied);
      return true;
    } catch {
      appStore.getState().pushToast('error', redeemTexts.linkCopyFailed);
      return false;
    }
  }, [purchaseUrl]);

  return { code, setCode, loading, error, result, purchaseUrl, submit, openPurchasePage, copyPurchaseLink };
}
