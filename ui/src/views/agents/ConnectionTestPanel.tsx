import { CircleCheck, CircleX, LoaderCircle, PlugZap } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { claudeDesktopId, clientRowOf } from '../../api/clients';
import { failureText } from '../../api/failures';
import { isDesktopRuntime } from '../../api/invoke';
import type { AgentModelDirectory, ConnectionTestResult } from '../../api/types';
import { testAgentConnection } from '../../api/wrappers';
import { appStore } from '../../store/appStore';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { useI18n } from '../../i18n';
import { directoryLabel } from './agentModelLabels';
import { isKeyVisibleFallback, isSelectableAgentModel } from './agentModelRules';

interface TestInputs {
  clientId: string;
  keyId: number | null;
  model: string;
  directory: AgentModelDirectory | null;
}

/** A test may run only for a model the key's directory confirms for this client. */
export function isConnectionTestEligible({ clientId, keyId, model, directory }: TestInputs): boolean {
  if (!clientId || !keyId || model.trim() === '' || !directory || directory.clientId !== clientId) return false;
  const entry = directory.models.find((item) => item.modelId === model);
  if (!entry) return false;
  if (clientId === claudeDesktopId) {
    return entry.configurable && (entry.supportedProtocols.includes('anthropic_messages') || isKeyVisibleFallback(clientId, entry));
  }
  return isSelectableAgentModel(clientId, entry);
}

/** The manual connection test: one short, possibly billed request, sent only after a confirmation. */
export function ConnectionTestPanel({
  clientId,
  keyId,
  model,
  directory,
  disabled = false,
}: TestInputs & { disabled?: boolean }) {
  const { t, localize } = useI18n();
  const [confirming, setConfirming] = useState(false);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<ConnectionTestResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Each test carries a number; a change of the inputs moves it on, so a late answer is dropped.
  const sequence = useRef(0);
  const eligible = isConnectionTestEligible({ clientId, keyId, model, directory });

  // A test's outcome holds for its client, key and model: a preview, a busy spell or a directory
  // read again leaves it on the page.
  const testedModel = model.trim();
  useEffect(() => {
    sequence.current += 1;
    setConfirming(false);
    setTesting(false);
    setResult(null);
    setError(null);
    return () => {
      sequence.current += 1;
    };
  }, [clientId, keyId, testedModel]);

  // A confirmation asked for while the test could run is not left open once it cannot.
  useEffect(() => {
    if (disabled || !eligible) setConfirming(false);
  }, [disabled, eligible]);

  const run = async () => {
    if (disabled || testing || !eligible || keyId === null) return;
    if (!isDesktopRuntime()) {
      setConfirming(false);
      appStore.getState().pushToast('info', t('connectionTestDesktopOnly'));
      return;
    }
    // The client card tells this test's outcome while the client holds the tested key.
    const record = (passed: boolean) => {
      const store = appStore.getState();
      const maskedKey = store.keys.find((key) => key.id === keyId)?.maskedKey ?? '';
      store.recordConnectionTest(clientId, { keyId, maskedKey, model: model.trim(), passed });
    };
    const mine = ++sequence.current;
    setTesting(true);
    setConfirming(false);
    setResult(null);
    setError(null);
    try {
      const answer = await testAgentConnection(keyId, clientId, model.trim());
      record(true);
      if (mine === sequence.current) setResult(answer);
    } catch (failure) {
      record(false);
      if (mine === sequence.current) setError(failureText(failure));
    } finally {
      if (mine === sequence.current) setTesting(false);
    }
  };

  return (
    <div className="vp-stack vp-connection-test" data-testid="connection-test">
      <div className="vp-row">
        <button
          type="button"
          className="vp-btn vp-btn-sm"
          data-testid="connection-test-button"
          disabled={disabled || !eligible || testing}
          onClick={() => setConfirming(true)}
        >
          {testing ? <LoaderCircle size={13} className="vp-spin" aria-hidden="true" /> : <PlugZap size={13} aria-hidden="true" />}
          {testing ? t('connectionTesting') : t('connectionTestAction')}
        </button>
        <span className="vp-muted vp-section-hint">{t('connectionTestMayCost')}</span>
      </div>
      {result ? (
        <div className="vp-alert vp-alert-success vp-alert-row" data-testid="connection-test-result">
          <CircleCheck size={14} aria-hidden="true" />
          <span>{t('connectionTestSucceeded', { protocol: directoryLabel(result.protocol, t), status: result.status, elapsed: result.elapsedMs })}</span>
        </div>
      ) : null}
      {error ? (
        <div className="vp-alert vp-alert-danger vp-alert-row" role="alert" data-testid="connection-test-error">
          <CircleX size={14} aria-hidden="true" />
          <span className="vp-break-words">{localize(error)}</span>
        </div>
      ) : null}
      <ConfirmDialog
        open={confirming}
        busy={testing}
        testId="connection-test-dialog"
        title={t('connectionTestConfirmTitle')}
        message={
          <>
            <p>{t('connectionTestConfirmHint')}</p>
            <div className="vp-alert vp-alert-warning">{t('connectionTestMayCost')}</div>
            <span className="vp-mono vp-break">{`${clientRowOf(clientId)?.name ?? clientId} · ${model}`}</span>
          </>
        }
        confirmText={testing ? t('connectionTesting') : t('connectionTestConfirmAction')}
        cancelText={t('cancel')}
        onCancel={() => setConfirming(false)}
        onConfirm={() => void run()}
      />
    </div>
  );
}
