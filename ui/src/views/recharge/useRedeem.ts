// The redeem form of the recharge page and the shop's address (with the account binding the back
// end adds), for the open-in-browser and copy buttons.
import { useCallback, useEffect, useState } from 'react';
import { writeClipboardText } from '../../api/clipboard';
import { failureText } from '../../api/failures';
import type { RedeemResult } from '../../api/types';
import { getEmbeddedPurchaseUrl, redeemCode } from '../../api/wrappers';
import { appStore } from '../../store/appStore';
import { handOffToBrowser } from '../../store/browserHandOff';
import { purchasePageUrl } from '../../store/endpointsStore';
import { useI18n } from '../../i18n';

/** The shop's address for this theme and language; the endpoints' plain address until (or unless) the back end gives one. */
function usePurchaseUrl(theme: string, language: string): string {
  const [purchaseUrl, setPurchaseUrl] = useState(() => purchasePageUrl());
  useEffect(() => {
    let current = true;
    getEmbeddedPurchaseUrl(theme, language).then(
      (url) => {
        if (current && url !== '') setPurchaseUrl(url);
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
  const { language, t } = useI18n();
  const theme = appStore((state) => state.theme);
  const [code, setCode] = useState('');
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<RedeemResult | null>(null);
  const purchaseUrl = usePurchaseUrl(theme, language);

  const submit = useCallback(async (): Promise<RedeemResult | null> => {
    const trimmed = code.trim();
    if (trimmed === '') {
      // Shown under the field the user filled in, once.
      setError(t('redeemCodeRequired'));
      return null;
    }
    setLoading(true);
    setError(null);
    setResult(null);
    try {
      const answer = await redeemCode(trimmed);
      setResult(answer);
      setCode('');
      if (typeof answer.newBalance === 'number') {
        appStore.getState().patchUser({ balance: answer.newBalance });
      } else {
        // The relay did not say: ask for the user again (a failure leaves the old balance).
        await appStore.getState().refreshSessionUser();
      }
      // Told in the card's own lines, where the code was entered: no toast over the page.
      return answer;
    } catch (failure) {
      // The form shows the failure where the code was entered; a toast would say it a second time.
      setError(failureText(failure));
      return null;
    } finally {
      setLoading(false);
    }
  }, [code, t]);

  const openPurchasePage = useCallback(async () => {
    await handOffToBrowser(purchaseUrl);
  }, [purchaseUrl]);

  const copyPurchaseLink = useCallback(async (): Promise<boolean> => {
    try {
      await writeClipboardText(purchaseUrl);
      appStore.getState().pushToast('success', t('shopLinkCopied'));
      return true;
    } catch {
      appStore.getState().pushToast('error', t('shopLinkCopyFailed'));
      return false;
    }
  }, [purchaseUrl, t]);

  return { code, setCode, loading, error, result, purchaseUrl, submit, openPurchasePage, copyPurchaseLink };
}
