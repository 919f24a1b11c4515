// The API keys of the signed-in user: the shared lists live in the store; this instance keeps its
// own busy flag and last error. Every operation ends by reading the list again from the relay.
import { useCallback, useEffect, useState } from 'react';
import { writeClipboardText } from '../api/clipboard';
import { failureText } from '../api/failures';
import type { KeyRecord, KeyRequest, KeyUpdateRequest } from '../api/types';
import { copyApiKey, createApiKey, deleteApiKey, updateApiKey } from '../api/wrappers';
import { appStore } from '../store/appStore';
import { useI18n } from '../i18n';
import { keyDisplayName } from '../api/keyNames';

/** A copy that stopped because only a rotation can give the key a text. */
class RotationNeeded extends Error {}

export type CopyOutcome = 'copied' | 'needsRotation' | 'failed';

/** The stored key after an update, before the relay's list replaces it. */
function patchedKey(key: KeyRecord, request: KeyUpdateRequest, groupName: string | undefined): KeyRecord {
  return {
    ...key,
    name: request.name,
    groupId: request.groupId,
    groupName: groupName ?? key.groupName,
    platform: request.platform || key.platform,
    quota: request.quota ?? 0,
    expiresAt: request.expiresAt,
    rateLimit5h: request.rateLimit5h,
    rateLimit1d: request.rateLimit1d,
    rateLimit7d: request.rateLimit7d,
    ipWhitelist: request.ipWhitelist ?? [],
    ipBlacklist: request.ipBlacklist ?? [],
  };
}

/**
 * The key list and its operations. A view that shows the list's failure itself (`showsListFailure`)
 * gets no toast repeating it.
 */
export function useKeys({ showsListFailure = false }: { showsListFailure?: boolean } = {}) {
  const { t, localize } = useI18n();
  const keys = appStore((state) => state.keys);
  const groups = appStore((state) => state.groups);
  const loading = appStore((state) => state.loadingKeys);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [dialogError, setDialogError] = useState<string | null>(null);

  const refresh = useCallback(async (): Promise<boolean> => {
    setError(null);
    const outcome = await appStore.getState().syncKeys();
    if (outcome.ok) return true;
    setError(outcome.error);
    if (!showsListFailure) appStore.getState().pushToast('error', t('keySyncFailed', { error: localize(outcome.error) }));
    return false;
  }, [t, localize, showsListFailure]);

  // Every view that shows keys reads them and the groups again when it opens; the view the page opens
  // with takes the read made just before it was drawn.
  useEffect(() => {
    if (appStore.getState().wasReadBeforeDrawing('keys')) return;
    void refresh();
    void appStore
      .getState()
      .loadGroups()
      .then((outcome) => {
        if (!outcome.ok) setError(outcome.error);
      });
    // Once per mount: a language change must not read the lists again.
  }, []);

  /**
   * Runs one key operation of a dialog with the busy flag. A failure is reported as false and kept
   * for the dialog, which shows it where the user acted; nothing else repeats it.
   */
  const operate = async (work: () => Promise<void>, success: string, failure: (text: string) => string): Promise<boolean> => {
    setSaving(true);
    setDialogError(null);
    try {
      await work();
      appStore.getState().pushToast('success', success);
      return true;
    } catch (problem) {
      setDialogError(failure(failureText(problem)));
      return false;
    } finally {
      setSaving(false);
    }
  };

  const create = (request: KeyRequest) =>
    operate(
      async () => {
        await createApiKey(request);
        await refresh();
      },
      t('keyCreated'),
      (text) => text,
    );

  const update = (request: KeyUpdateRequest) =>
    operate(
      async () => {
        const store = appStore.getState();
        await updateApiKey(request);
        const groupName = store.groups.find((group) => group.id === request.groupId)?.name;
        store.setKeys(appStore.getState().keys.map((key) => (key.id === request.id ? patchedKey(key, request, groupName) : key)));
        await refresh();
      },
      t('keyUpdated'),
      (text) => text,
    );

  const remove = (id: number) =>
    operate(
      async () => {
        await deleteApiKey(id);
        const store = appStore.getState();
        store.setKeys(store.keys.filter((key) => key.id !== id));
        await refresh();
      },
      t('apiKeyDeleted'),
      (text) => t('deleteApiKeyFailed', { error: localize(text) }),
    );

  /**
   * The full key text comes from the back end and goes straight to the clipboard, nowhere else.
   * A key whose text the relay no longer holds can only be copied by rotating it, which stops the
   * old text: that needs the user's word first, so such a copy answers "needsRotation" until
   * `rotate` is true. After a rotation the list is read again quietly: the masked key shown must be
   * the one now on the clipboard.
   */
  const copy = async (key: KeyRecord, rotate = false): Promise<CopyOutcome> => {
    const text = copyApiKey(key.id, rotate).then((copied) => {
      if (copied === null) throw new RotationNeeded();
      return copied;
    });
    try {
      await writeClipboardText(text);
    } catch (problem) {
      if (problem instanceof RotationNeeded) return 'needsRotation';
      appStore.getState().pushToast('error', failureText(problem));
      return 'failed';
    }
    appStore.getState().pushToast('success', t(rotate ? 'apiKeyRotatedCopied' : 'apiKeyCopiedNamed', { name: keyDisplayName(key, t) }));
    if (rotate) void appStore.getState().syncKeys();
    return 'copied';
  };

  const clearDialogError = useCallback(() => setDialogError(null), []);

  return { keys, groups, loading, saving, error, dialogError, clearDialogError, refresh, create, update, remove, copy };
}

export type KeysHook = ReturnType<typeof useKeys>;
