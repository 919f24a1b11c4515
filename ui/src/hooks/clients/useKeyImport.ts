// The import of one key into several clients, in stages: open an import session, preview every
// target, apply all previews as one batch, record the attribution. A failed stage cancels the
// session it opened; the caller shows the failure where the import was started.
import { useCallback, useMemo, useRef, useState } from 'react';
import { claudeDesktopId } from '../../api/clients';
import { failureText } from '../../api/failures';
import { nonEmptyText } from '../../api/jsonValues';
import type { ApplyReport, ClaudeDesktopModels } from '../../api/types';
import { cancelKeyImport, finishImport, prepareKeyImport } from '../../api/wrappers';
import { useI18n, type DictionaryKey } from '../../i18n';
import { appStore } from '../../store/appStore';
import { tellRefusal } from './refusalNotice';
import { clientDisplayName } from './useClientDetection';
import type { ConfigPreview } from './useConfigPreview';
import type { ReportFailure } from './useFailureLine';

export type ImportStage = 'idle' | 'preparing' | 'previewing' | 'applying' | 'finishing' | 'done' | 'failed';

/** The stages during which an import pipeline is running. */
export const runningImportStages: ReadonlySet<ImportStage> = new Set(['preparing', 'previewing', 'applying', 'finishing']);

export interface ImportRunResult {
  ok: boolean;
  report: ApplyReport | null;
  stage: 'done' | 'failed';
  error?: string;
}

export interface ImportRequest {
  keyId: number;
  clientIds: string[];
  modelsByClient?: Record<string, string>;
  claudeDesktopModels?: ClaudeDesktopModels | null;
  syncClaudeVsCode?: boolean;
}

/** The dictionary keys of the import pipeline's own texts. */
export const clientTexts = {
  importInvalid: 'clientImportInvalid',
  reportIncomplete: 'clientReportIncomplete',
  reportMissing: 'clientReportMissing',
  done: 'clientImportDone',
} as const satisfies Record<string, DictionaryKey>;

function isValidImportInput(request: ImportRequest): boolean {
  const ids = request.clientIds ?? [];
  return Number.isSafeInteger(request.keyId) && request.keyId > 0 && ids.length > 0 && new Set(ids).size === ids.length;
}

/** Thrown inside the pipeline: a failure whose text is already what the user sees. */
class PipelineFailure extends Error {}

export function useKeyImport({
  preview,
  apply,
  detect,
  report,
}: ConfigPreview & {
  detect: () => Promise<void>;
  report: ReportFailure;
}) {
  const { t, localize } = useI18n();
  const [importStage, setImportStage] = useState<ImportStage>('idle');
  const [importMessage, setImportMessage] = useState<string | null>(null);
  // The clients ticked as import targets, in the order they were ticked.
  const [selectedIds, setSelectedIdsState] = useState<string[]>([]);
  const importRunning = useRef(false);

  const operations = useMemo(() => {
    const setStage = (stage: ImportStage, message: string | null) => {
      setImportStage(stage);
      setImportMessage(message);
    };

    async function completeImport(clientIds: string[]): Promise<string[] | null> {
      try {
        const applied = await finishImport(clientIds);
        appStore.getState().noteConfigurationChanged();
        return applied;
      } catch {
        // The pipeline reports a missing attribution itself, in the one place the user reads it.
        return null;
      }
    }

    async function cancelImport(): Promise<void> {
      if (importRunning.current) return;
      try {
        await cancelKeyImport();
      } catch (problem) {
        report(failureText(problem));
      } finally {
        setStage('idle', null);
      }
    }

    async function previewEveryTarget(request: ImportRequest): Promise<string[]> {
      const previewIds: string[] = [];
      for (const clientId of request.clientIds) {
        const isClaude = clientId === claudeDesktopId;
        const model = isClaude ? '' : (request.modelsByClient?.[clientId] ?? '');
        if (!isClaude && model === '') throw new PipelineFailure(t('clientModelMissing', { name: clientDisplayName(clientId) }));
        let failure: string | null = null;
        const made = await preview(clientId, model, {
          keyId: request.keyId,
          claudeDesktopModels: isClaude ? (request.claudeDesktopModels ?? null) : null,
          syncClaudeVsCode: request.syncClaudeVsCode,
          onFailure: (text) => (failure = text),
        });
        if (failure !== null) throw new PipelineFailure(t('clientPreviewFailed', { error: localize(failure) }));
        if (!made || made.clientId !== clientId || !nonEmptyText(made.previewId)) {
          throw new PipelineFailure(t('clientPreviewMissing', { name: clientDisplayName(clientId) }));
        }
        previewIds.push(made.previewId);
      }
      return previewIds;
    }

    async function runImport(request: ImportRequest): Promise<ImportRunResult> {
      if (importRunning.current) return { ok: false, report: null, stage: 'failed', error: t('clientImportBusy') };
      report(null);
      importRunning.current = true;
      let sessionOpened = false;
      let written: ApplyReport | null = null;
      try {
        if (!isValidImportInput(request)) throw new PipelineFailure(t(clientTexts.importInvalid));
        setStage('preparing', t('clientImportPreparing'));
        await prepareKeyImport(request.keyId);
        sessionOpened = true;

        setStage('previewing', t('clientImportPreviewing'));
        const previewIds = await previewEveryTarget(request);

        setStage('applying', t('clientImportApplying'));
        let applyFailure: string | null = null;
        written = await apply(previewIds, (text) => (applyFailure = text));
        if (applyFailure !== null) throw new PipelineFailure(applyFailure);
        // A client that already held this configuration counts as configured: nothing needed writing.
        const wroteFiles = written !== null && (written.writtenFiles.length > 0 || written.unchanged);
        const complete = wroteFiles && request.clientIds.every((id) => written!.clientIds.includes(id));
        if (!complete) throw new PipelineFailure(t(wroteFiles ? clientTexts.reportIncomplete : clientTexts.reportMissing));

        setStage('finishing', t('clientImportFinishing'));
        const recorded = await completeImport(request.clientIds);
        const attributed =
          recorded !== null && recorded.length === request.clientIds.length && recorded.every((id) => id.trim() !== '');
        if (!attributed) throw new PipelineFailure(
            t('clientAttributionIncomplete', { recorded: recorded?.length ?? 0, targets: request.clientIds.length }),
          );

        setStage('done', t(clientTexts.done));
        void detect();
        return { ok: true, report: written, stage: 'done' };
      } catch (problem) {
        if (sessionOpened) await cancelKeyImport().catch(() => undefined);
        // The caller shows the failure where the import was started: the stage line or its dialog.
        const text = tellRefusal(problem, t) ?? failureText(problem);
        setStage('failed', text);
        return { ok: false, report: written, stage: 'failed', error: text };
      } finally {
        importRunning.current = false;
      }
    }

    return { runImport, completeImport, cancelImport };
  }, [t, localize, preview, apply, detect, report]);

  const toggleSelected = useCallback((clientId: string) => {
    setSelectedIdsState((ids) => (ids.includes(clientId) ? ids.filter((id) => id !== clientId) : [...ids, clientId]));
  }, []);
  const setSelectedIds = useCallback((ids: string[]) => setSelectedIdsState([...ids]), []);

  return { importStage, importMessage, selectedIds, toggleSelected, setSelectedIds, ...operations };
}

export type KeyImport = ReturnType<typeof useKeyImport>;
