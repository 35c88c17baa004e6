// Text-file helpers of the configuration reader.
