// Waiting for a sign-in finished in the browser: asks for the account's address until one arrives.
// One question at a time: each holds a core worker until the server answers, so the next is only
// asked 3 s after the last one settled, whatever the server's speed.

import { useEffect, useRef } from "react";
import { api } from "../api/client";

export const SIGN_IN_POLL_MS = 3000;
export const SIGN_IN_WAIT_MS = 900_000;

export interface SignInWaitHandlers {
  /** The first address the account answered; the waiting has ended. */
  onAddress: (address: string) => void;
  /** No address within the limit; the waiting has ended. */
  onExpired?: () => void;
  /** Asks for the address; the account command unless a test hands its own. */
  status?: () => Promise<string | null>;
}

/** Polls while `waiting` is true; stops when it turns false or the view goes away. */
export function useSignInWait(waiting: boolean, handlers: SignInWaitHandlers): void {
  const latest = useRef(handlers);
  latest.current = handlers;

  useEffect(() => {
    if (!waiting) return;
    let over = false;
    let poll: number | undefined;
    const end = () => {
      over = true;
      window.clearTimeout(poll);
      window.clearTimeout(limit);
    };
    const ask = async () => {
      let address: string | null = null;
      try {
        address = await (latest.current.status ?? api.account.status)();
      } catch {
        // A failed question is asked again on the next round.
      }
      if (over) return;
      if (address) {
        end();
        latest.current.onAddress(address);
        return;
      }
      poll = window.setTimeout(ask, SIGN_IN_POLL_MS);
    };
    const limit = window.setTimeout(() => {
      end();
      latest.current.onExpired?.();
    }, SIGN_IN_WAIT_MS);
    poll = window.setTimeout(ask, SIGN_IN_POLL_MS);
    return end;
  }, [waiting]);
}
