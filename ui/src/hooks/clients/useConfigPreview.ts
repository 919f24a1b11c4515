// Configuration previews and their apply: what the program would write for a client, and the write
// of chosen previews. A failure goes to the caller when it shows it itself (in its dialog), else to
// the view's failure line and a toast.
import { useMemo } from 'react';
import { failureText } from '../../api/failures';
import type { ApplyReport, CheckedPreview, ClaudeDesktopModels } from '../../api/types';
import { applyClientConfigs, previewClientConfig } from '../../api/wrappers';
import { appStore } from '../../store/appStore';
import { useI18n } from '../../i18n';
import { tellRefusal } from './refusalNotice';
import type { ReportFailure } from './useFailureLine';

export interface PreviewOptions {
  keyId?: number | null;
  claudeDesktopModels?: ClaudeDesktopModels | null;
  syncClaudeVsCode?: boolean;
  /** Where a failure goes when the caller shows it itself (in its dialog); else the view's line and a toast. */
  onFailure?: (text: string) => void;
}

/** A preview as the views hold it (the mapped command answer). */
export type PreviewRecord = CheckedPreview & { warnings?: string[] };

export function useConfigPreview(report: ReportFailure) {
  const { t, localize } = useI18n();

  return useMemo(() => {
    const toast = (kind: 'success' | 'info' | 'error', message: string) => appStore.getState().pushToast(kind, message);

    async function preview(clientId: string, model: string, options: PreviewOptions = {}): Promise<PreviewRecord | null> {
      try {
        return await previewClientConfig({
          clientId,
          model,
          keyId: options.keyId ?? null,
          claudeDesktopModels: options.claudeDesktopModels ?? null,
          syncClaudeVsCode: options.syncClaudeVsCode ?? false,
        });
      } catch (problem) {
        const text = failureText(problem);
        if (options.onFailure) {
          options.onFailure(text);
          return null;
        }
        report(text);
        toast('error', t('clientPreviewFailed', { error: localize(text) }));
        return null;
      }
    }

    /** Applies the previews; a failure goes to `onFailure` when the caller shows it, else to the view's line and a toast. */
    async function apply(previewIds: string[], onFailure?: (text: string) => void): Promise<ApplyReport | null> {
      try {
        const made = await applyClientConfigs(previewIds);
        if (made.unchanged) {
          toast('info', t('clientNothingToChange'));
          return made;
        }
        appStore.getState().noteConfigurationChanged();
        if (made.clientIds.length === 0 || made.writtenFiles.length === 0) {
          throw new Error(made.rollbackNote || made.message || t('clientNothingWritten'));
        }
        toast('success', made.message || t('clientConfigApplied', { count: made.writtenFiles.length }));
        return made;
      } catch (problem) {
        if (tellRefusal(problem, t) !== null) return null;
        const text = failureText(problem);
        if (onFailure) {
          onFailure(text);
          return null;
        }
        report(text);
        toast('error', text);
        return null;
      }
    }

    return { preview, apply };
  }, [t, localize, report]);
}

export type ConfigPreview = ReturnType<typeof useConfigPreview>;
