// Work that answers later (a call, a lazy import) may only touch the component's state while the
// component is still there and, for work an effect started, while that effect's inputs are still
// the same. `useAlive(deps)` gives `begin`: call it as the work starts, and the check it returns
// says whether the answer still belongs.

import { useCallback, useEffect, useRef, type DependencyList } from "react";

export function useAlive(deps: DependencyList = []): () => () => boolean {
  const mounted = useRef(false);
  // Bumped by every end of the component or change of `deps`: work started before is stale.
  const generation = useRef(0);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      generation.current += 1;
    };
  }, deps);
  return useCallback(() => {
    const mine = generation.current;
    return () => mounted.current && generation.current === mine;
  }, []);
}
