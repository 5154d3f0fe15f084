// Asking the backend whether a newer version was found, and how often.

export interface UpdateStatus {
  enabled?: boolean;
  current_version?: string;
  checking?: boolean;
  available?: boolean;
  applying?: boolean;
  applied?: boolean;
  version?: string;
  notes?: string;
  error?: string;
}

// A status that stays "checking" is asked again up to this attempt number.
export const MAX_CHECKING_ATTEMPT = 30;
// A failing request is repeated up to this attempt number.
export const MAX_FAILED_ATTEMPT = 3;
export const CHECKING_DELAY_MS = 1000;
export const FAILURE_DELAY_MS = 2000;

export interface PollDeps {
  fetchStatus: () => Promise<UpdateStatus | undefined>;
  // Runs `fn` after `ms`; returns a function that cancels it.
  schedule: (fn: () => void, ms: number) => () => void;
  onAvailable: (status: UpdateStatus) => void;
}

// Starts with attempt 0 at once. Returns a function that stops the polling:
// nothing is asked and nothing reported after it was called.
export function startUpdatePolling(deps: PollDeps): () => void {
  let stopped = false;
  let cancelTimer: (() => void) | null = null;

  const later = (attempt: number, ms: number) => {
    cancelTimer = deps.schedule(() => {
      cancelTimer = null;
      void ask(attempt);
    }, ms);
  };

  const ask = async (attempt: number): Promise<void> => {
    if (stopped) return;
    let status: UpdateStatus | undefined;
    try {
      status = await deps.fetchStatus();
    } catch {
      if (stopped) return;
      if (attempt < MAX_FAILED_ATTEMPT) later(attempt + 1, FAILURE_DELAY_MS);
      return;
    }
    if (stopped || !status) return;
    if (status.available) {
      deps.onAvailable(status);
    } else if (status.checking && attempt < MAX_CHECKING_ATTEMPT) {
      later(attempt + 1, CHECKING_DELAY_MS);
    }
  };

  void ask(0);
  return () => {
    stopped = true;
    cancelTimer?.();
    cancelTimer = null;
  };
}

// The dialog's sentence about the new version.
export function availableText(version: string | undefined): string {
  const named = version ? "Доступна версия " + version : "Доступна версия";
  return named + ". Обновите программу, чтобы получить новые возможности и исправления.";
}
